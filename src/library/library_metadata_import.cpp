// Import, bootstrap and reconcile of portable tag files.
#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>

#include "core/hash.h"
#include "core/path_text.h"
#include "core/text.h"
#include "db/note_rows.h"
#include "db/tags.h"
#include "library/library_metadata.h"
#include "library/library_paths.h"
#include "library/transaction.h"

namespace fs = std::filesystem;
namespace queries = quillora::db::queries;
using quillora::note_repository::RepositoryError;

namespace quillora::library_metadata {
namespace {

// An empty result means that no row has the note's canonical path; metadata_state_hash then leaves
// the id blank, and import_note_tags puts the import off.
std::optional<std::string> note_id_for(db::Connection& conn, const fs::path& note) {
  return library::sql([&] { return queries::note_id_by_path(conn, canonical_path_text(note)); });
}

bool is_tag_file_place(const fs::path& root, const fs::path& file) {
  return file.has_parent_path() && canonical_path_text(file.parent_path()) == canonical_path_text(tags_folder(root));
}

}  // namespace

// Turns the record's bare file name into the path of the note beside the sidecar, throwing a
// validation error unless the record fits that place. A caller can use the returned path without
// checking the name again, but the note itself may not exist.
fs::path validate_note_file(const fs::path& sidecar, const NoteFile& f) {
  const std::string& n = f.note_file;
  // The explicit length 4 keeps the NUL in the set of forbidden characters; built from a plain C
  // string, the view would end before it. Separators must be refused because the name is joined to
  // the sidecar's folder.
  bool ok = f.version == 1 && f.tags.size() <= kMaxNoteTags && !n.empty() &&
            n.find_first_of(std::string_view("/:\\\0", 4)) == std::string::npos && n != "." && n != "..";
  if (ok) {
    std::size_t dot = n.rfind('.');
    // For "note.md" the size is 7 and the dot is at 4, so 7-4-1 = 2 characters follow it. "a.MD"
    // passes too, while ".md" fails because its dot is at 0.
    ok = dot != std::string::npos && dot != 0 && n.size() - dot - 1 == 2 &&
         text::ascii_lower(n.substr(dot + 1)) == "md";
  }
  if (!ok) throw RepositoryError::validation("笔记标签同步格式无效");
  fs::path note = sidecar;
  note.replace_filename(n);
  // Mapping the note back to its sidecar must give the very file that was read, so a sidecar
  // copied or renamed to another note's place cannot change the tags of the note it names.
  if (tags_sidecar_path(note) != sidecar) throw RepositoryError::validation("笔记标签记录与文件名不匹配");
  return note;
}

// The value that import_note_tags compares to skip unchanged files. For a sidecar it also carries
// the note's id: content hash H gives "H:" while the note has no row and "H:n1" once its id is n1.
// The same bytes are thus imported again when the row appears or gets another id. Throws when the
// sidecar is invalid.
std::string metadata_state_hash(db::Connection& conn, const fs::path& file, std::string_view bytes) {
  std::string h = hash::sha256_hex(bytes);
  if (!is_sidecar_name(text::lossy_utf8(file.filename().native()))) return h;
  NoteFile f = read_note_file_bytes(bytes);
  fs::path note = validate_note_file(file, f);
  h += ':';
  if (auto id = note_id_for(conn, note)) h += *id;
  return h;
}

// Any query failure counts as "no such tag", so apply_tag_file then goes on to find or create the
// tag by name.
bool tag_exists(db::Connection& conn, std::optional<std::int64_t> tag_id) {
  if (!tag_id) return false;
  try {
    SQLite::Statement q(conn.sqlite(), "SELECT EXISTS(SELECT 1 FROM tags WHERE id=?1)");
    q.bind(1, *tag_id);
    q.executeStep();
    return q.getColumn(0).getInt() != 0;
  } catch (...) {
    return false;
  }
}

// Three outcomes must stay apart: NoUidRow is a uid never seen here, an empty optional is a uid
// whose tag was deleted, and a number is the live mapping. Importers wait on the first and drop
// the second.
std::variant<NoUidRow, std::optional<std::int64_t>> tag_id_for_uid(db::Connection& conn, std::string_view uid) {
  return library::sql([&]() -> std::variant<NoUidRow, std::optional<std::int64_t>> {
    SQLite::Statement q(conn.sqlite(), "SELECT tag_id FROM portable_tag_ids WHERE uid=?1");
    q.bind(1, std::string(uid));
    if (!q.executeStep()) return NoUidRow{};
    if (q.getColumn(0).isNull()) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{q.getColumn(0).getInt64()};
  });
}

void apply_tag_file(db::Connection& conn, std::string_view uid, std::string_view bytes) {
  TagFile f = read_tag_file(bytes);
  // The id inside the file must equal the uid the caller took from the file name or seed, so a
  // renamed copy cannot act for another tag.
  if (f.version != 1 || !is_uuid_text(f.id) || f.id != uid)
    throw RepositoryError::validation("标签同步格式无效，请升级应用");
  auto mapping = tag_id_for_uid(conn, f.id);
  std::optional<std::int64_t> mapped;
  if (auto* m = std::get_if<std::optional<std::int64_t>>(&mapping)) mapped = *m;
  if (f.deleted) {
    library::sql([&] {
      if (mapped) {
        // Links go before the tag row they refer to. The last statement clears every uid mapped to
        // this tag, which matters when two uids share one tag.
        for (const char* sql : {"DELETE FROM note_tags WHERE tag_id=?1", "DELETE FROM tags WHERE id=?1",
                                "UPDATE portable_tag_ids SET tag_id=NULL WHERE tag_id=?1"}) {
          SQLite::Statement st(conn.sqlite(), sql);
          st.bind(1, *mapped);
          st.exec();
        }
      }
      // Leaves a row with a NULL tag even for a uid not seen before, so sidecars naming it can be
      // imported without waiting. When the row already exists, the insert is ignored.
      SQLite::Statement ins(conn.sqlite(), "INSERT OR IGNORE INTO portable_tag_ids(uid,tag_id) VALUES (?1,NULL)");
      ins.bind(1, f.id);
      ins.exec();
    });
    return;
  }
  validate_tag(f.name, f.color);
  library::sql([&] {
    std::int64_t tag_id;
    // A mapping can outlive its tag row, so the row is checked before its id is reused. Otherwise
    // the name decides, and several uids may end up on one tag.
    if (mapped && tag_exists(conn, mapped)) {
      tag_id = *mapped;
    } else {
      tag_id = queries::find_or_create_tag(conn, f.name, f.color).id;
    }
    queries::rename_tag_row(conn, tag_id, f.name, f.color);
    // Replacing repoints the uid, which also brings back one whose mapping was NULL from an
    // earlier deletion.
    SQLite::Statement ins(conn.sqlite(), "INSERT OR REPLACE INTO portable_tag_ids(uid,tag_id) VALUES (?1,?2)");
    ins.bind(1, f.id);
    ins.bind(2, tag_id);
    ins.exec();
  });
}

// Applies one tag file or sidecar if its state changed since the last recorded import. Other names
// and absent files are ignored, bad content throws, and a sidecar that cannot be applied yet
// returns without recording its state, so the next reconcile tries it again.
void import_note_tags(db::Connection& conn, const fs::path& root, const fs::path& file) {
  const bool tag_file = is_tag_file_place(root, file);
  if (!tag_file && !is_sidecar_name(text::is_valid_utf8(file.filename().native()) ? file.filename().native() : ""))
    return;
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(file, ec))) return;
  fs::path real_file = library::resolve_existing(file, ec);
  if (ec) throw RepositoryError::io(ec);
  fs::path real_root = library::resolve_existing(root, ec);
  if (ec) throw RepositoryError::io(ec);
  const bool regular = fs::is_regular_file(fs::status(real_file, ec));
  std::uintmax_t size = regular ? fs::file_size(real_file, ec) : 0;
  if (ec) throw RepositoryError::io(ec);
  // The check uses resolved paths, so a symlink inside the library that leads out of it is
  // refused. Size is tested before the bytes are read into memory.
  if (!library::real_path_within(real_file, real_root) || !regular || size > kMaxPortableFileBytes)
    throw RepositoryError::validation("同步元数据路径或大小无效");
  const std::string bytes = note_repository::read_file_bytes(file);
  std::optional<std::string> recorded = library::sql([&]() -> std::optional<std::string> {
    SQLite::Statement q(conn.sqlite(), "SELECT hash FROM portable_metadata_state WHERE path=?1");
    q.bind(1, canonical_path_text(file));
    if (q.executeStep()) return q.getColumn(0).getString();
    return std::nullopt;
  });
  const std::string state = metadata_state_hash(conn, file, bytes);
  if (recorded && *recorded == state) return;
  if (tag_file) {
    std::string uid = text::is_valid_utf8(file.stem().native()) ? file.stem().native() : "";
    apply_tag_file(conn, uid, bytes);
    record_metadata_state(conn, file, bytes);
    return;
  }
  NoteFile f = read_note_file_bytes(bytes);
  fs::path note = validate_note_file(file, f);
  if (!fs::is_regular_file(fs::status(note, ec))) return;
  auto note_id = note_id_for(conn, note);
  if (!note_id) return;
  std::vector<std::int64_t> ids;
  for (const auto& uid : f.tags) {
    if (!is_uuid_text(uid)) throw RepositoryError::validation("笔记标签标识无效");
    auto m = tag_id_for_uid(conn, uid);
    // One unknown uid stops the whole sidecar before anything is written, since applying the rest
    // would silently lose a tag whose file may arrive later.
    if (std::holds_alternative<NoUidRow>(m)) return;
    if (auto t = std::get<std::optional<std::int64_t>>(m)) ids.push_back(*t);
  }
  // The sidecar's list replaces the note's links as a whole, so an empty list removes them all.
  library::sql([&] {
    SQLite::Statement d(conn.sqlite(), "DELETE FROM note_tags WHERE note_id=?1");
    d.bind(1, *note_id);
    d.exec();
    for (auto t : ids) queries::add_note_tag(conn, *note_id, t);
  });
  record_metadata_state(conn, file, bytes);
}

namespace {

// Imports one file of a reconcile; a refusal names the file that blocks it,
// so the user can find and fix or remove it.
void import_named(db::Connection& conn, const fs::path& root, const fs::path& file) {
  try {
    import_note_tags(conn, root, file);
  } catch (const RepositoryError& e) {
    throw RepositoryError(e.kind(), e.message() + "（" + path_text::path_to_text(file) + "）");
  }
}

}  // namespace

// Tag files come first because a sidecar is put off while it names a uid with no mapping. The
// first refusal ends the run by throwing.
void reconcile(db::Connection& conn, const fs::path& root) {
  const fs::path folder = tags_folder(root);
  std::error_code ec;
  if (fs::is_directory(fs::status(folder, ec))) {
    std::vector<fs::path> entries;
    fs::directory_iterator it(folder, ec), end;
    if (ec) throw RepositoryError::io(ec);
    for (; it != end; it.increment(ec)) {
      if (ec) throw RepositoryError::io(ec);
      entries.push_back(it->path());
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop at once, so
    // the error has to be tested again here.
    if (ec) throw RepositoryError::io(ec);
    // Directory order is unspecified; sorting makes the outcome repeatable when two files carry
    // the same tag name.
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries)
      if (e.extension() == ".json") import_named(conn, root, e);
  }
  // All paths are collected first, so the SELECT is finished before the imports write to the
  // database.
  std::vector<std::string> paths = library::sql([&] {
    std::vector<std::string> out;
    SQLite::Statement q(conn.sqlite(), "SELECT file_path FROM notes WHERE is_trashed=FALSE");
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  });
  for (const auto& p : paths)
    if (path_within_root(p, root)) import_named(conn, root, tags_sidecar_path(p));
}

bool vault_bootstrapped(db::Connection& conn, const fs::path& root) {
  SQLite::Statement q(conn.sqlite(), "SELECT EXISTS(SELECT 1 FROM portable_metadata_vaults WHERE root=?1)");
  q.bind(1, canonical_path_text(root));
  q.executeStep();
  return q.getColumn(0).getInt() != 0;
}

// Seeds, reconcile and the one-time export share a single transaction. Reconciling before the
// export lets the files already on disk shape the database that is then written out.
void ensure_bootstrapped(db::Connection& conn, const fs::path& root, const std::vector<SeedTagFile>& seeds) {
  // Declared before the transaction, so when an exception unwinds, the transaction is destroyed
  // first.
  PendingWrites pending;
  library::Transaction tx(conn);
  // A seed only fills a gap: a tag file already on disk wins over it.
  for (const auto& s : seeds)
    if (!note_repository::exists_following(tag_file_path(root, s.uid))) apply_tag_file(conn, s.uid, s.bytes);
  reconcile(conn, root);
  if (!library::sql([&] { return vault_bootstrapped(conn, root); })) {
    auto tags = library::sql([&] { return queries::list_tags(conn); });
    for (const auto& t : tags) write_tag_file(conn, root, t.id, false, pending);
    auto notes = library::sql([&] {
      std::vector<std::pair<std::string, std::string>> out;
      // The join leaves out notes without tags, and DISTINCT keeps a note with three tags from
      // appearing three times.
      SQLite::Statement q(conn.sqlite(),
                          "SELECT DISTINCT n.id,n.file_path FROM notes n JOIN note_tags nt ON nt.note_id=n.id "
                          "WHERE n.is_trashed=FALSE");
      while (q.executeStep()) out.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
      return out;
    });
    for (const auto& [id, path] : notes) {
      // Existing sidecars are left as they are; only notes lacking one get a "bootstrap" record.
      if (path_within_root(path, root) && !note_repository::exists_following(tags_sidecar_path(path)))
        write_note_tag_sidecar(conn, root, id, pending, "bootstrap");
    }
    library::sql([&] {
      SQLite::Statement ins(conn.sqlite(), "INSERT INTO portable_metadata_vaults(root) VALUES (?1)");
      ins.bind(1, canonical_path_text(root));
      ins.exec();
    });
  }
  tx.commit();
  note_repository::commit_all(pending);
}

}  // namespace quillora::library_metadata
