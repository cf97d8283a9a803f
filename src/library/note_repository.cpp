/*
 * Saves notes as a file plus its index rows, and checks or clears what the database still holds
 * about a file that is gone. On the saving path the file is placed first, then its rows and
 * fingerprint are written, and the file write is committed last, so a database failure meets a
 * write that can still be undone. Imports split the row work into an object that holds a
 * transaction open until the file is in place. Deletion checks and index cleanup compare paths in
 * canonical or root-relative form.
 */
#include "library/note_repository.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "platform/durable_file.h"
#include "core/path_text.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/connection.h"
#include "db/note_paths.h"
#include "db/note_rows.h"
#include "library/knowledge_metadata.h"
#include "library/library_paths.h"
#include "library/note_index.h"
#include "library/transaction.h"

namespace fs = std::filesystem;
namespace queries = quillora::db::queries;

namespace quillora::note_repository {

using db::normalize_note_path;

void to_json(Json& j, const SavedNote& s) {
  j = Json{{"id", s.id}, {"title", s.title}, {"file_path", s.file_path}};
}

namespace {

// Real paths on this system are case-sensitive: the root prefix of a note's
// path is compared byte for byte.
bool has_root_prefix(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

}  // namespace

SavedNote save_note(db::Connection& conn, const fs::path& file, std::string_view content,
                    const std::optional<fs::path>& notes_root) {
  // The body, with any heading added here, is the very text that is both written and indexed;
  // indexing the caller's content instead would record a fingerprint that does not match the file.
  std::string body(content);
  if (auto title = heading_title(file)) body = ensure_title_heading(*title, body);
  AtomicWrite write = write_file_atomically(file, body);
  const std::string path_text = path_text::path_to_text(file);
  const std::string title = note_title_from_path(file);
  std::optional<note_index::IndexedFile> indexed;
  if (notes_root) indexed = note_index::IndexedFile{*notes_root, file};
  // The index call gets views of path_text and title and a reference to body, so these locals must
  // live until it returns. If it throws, the cleanup below is not reached and the write stays
  // uncommitted.
  std::string id = library::sql([&] { return note_index::index_note(conn, {path_text, title, body}, indexed); });
  atomic_write_cleanup(write);
  return {id, title, path_text};
}

SavedNote create_note_file(db::Connection& conn, const fs::path& folder, std::string_view title,
                           std::string_view content, const std::optional<fs::path>& notes_root) {
  std::string name_title(title);
  // Characters that separate paths or are reserved in file names become underscores, as do spaces:
  // "a/b c" gives "a_b_c".
  for (auto& c : name_title)
    if (std::string_view(" /\\:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  // Refuses an empty title as well as one made of nothing but replaced characters, such as " / ",
  // before a folder is created.
  if (name_title.find_first_not_of('_') == std::string::npos)
    throw RepositoryError::validation("笔记名称不能为空");
  std::error_code ec;
  platform::durable_file::create_folders(folder, ec);
  if (ec) throw RepositoryError::io(ec);
  std::string name = portable_names::portable_file_name(name_title, "md");
  // Compared with the underscored title and before a counter is added, so neither the underscores
  // nor a numbered name counts as a change here.
  const bool changed = name != name_title + ".md";
  // The check does not follow links, so a dangling symlink also makes a name taken. Numbering
  // starts at 2 and ends with a conflict after kMaxNameCounter.
  if (exists_no_follow(folder / name)) {
    bool found = false;
    for (unsigned n = 2; n <= kMaxNameCounter; ++n) {
      name = portable_names::portable_file_name(name_title, "md", n);
      if (!exists_no_follow(folder / name)) {
        found = true;
        break;
      }
    }
    if (!found) throw RepositoryError::conflict("无法生成不重复的笔记名称");
  }
  const fs::path chosen = folder / name;
  std::string body(content);
  // When the file name no longer carries the title, the title as the caller gave it goes into the
  // text as a heading, so that it is not lost.
  if (changed || chosen.stem().native().find(portable_names::kShortMarker) != std::string::npos)
    body = ensure_title_heading(title, body);
  return save_note(conn, chosen, body, notes_root);
}

SavedNote save_imported_note(db::Connection& conn, const fs::path& file, const std::string& content,
                             const fs::path& notes_root, std::string_view metadata_key,
                             const Json& metadata_value) {
  // Unlike save_note, this adds no heading: the bytes on disk are exactly the import's content.
  AtomicWrite write = write_file_atomically(file, content);
  SavedNote saved = index_imported_note(conn, file, content, notes_root, metadata_key, metadata_value);
  atomic_write_cleanup(write);
  return saved;
}

SavedNote index_imported_note(db::Connection& conn, const fs::path& file, const std::string& content,
                              const fs::path& notes_root, std::string_view metadata_key,
                              const Json& metadata_value) {
  // If commit throws, the destruction of rows rolls back what the constructor wrote.
  ImportedNoteRows rows(conn, file, content, metadata_key, metadata_value);
  return rows.commit(notes_root);
}

// The transaction opens in the initializer list, before a row is written. Should the body throw,
// the already built tx_ member is destroyed and the rows go with it. The single steps of
// note_index are used because the fingerprint has to wait for commit().
ImportedNoteRows::ImportedNoteRows(db::Connection& conn, const fs::path& file, const std::string& content,
                                   std::string_view metadata_key, const Json& metadata_value)
    : conn_(conn), file_(file), content_(content), tx_(std::make_unique<library::Transaction>(conn)) {
  // Path and title are stored first because the row is written from views of these two members.
  saved_.file_path = path_text::path_to_text(file);
  saved_.title = note_title_from_path(file);
  Json members = Json::object();
  members[std::string(metadata_key)] = metadata_value;
  saved_.id = library::sql([&] {
    std::string id = note_index::write_note_row(conn, {saved_.file_path, saved_.title, content, {}, &members});
    note_index::write_note_links(conn, id, content);
    return id;
  });
}

// Defined here because the header only declares Transaction, and unique_ptr needs the complete
// type to delete it.
ImportedNoteRows::~ImportedNoteRows() = default;

SavedNote ImportedNoteRows::commit(const fs::path& notes_root) {
  // The fingerprint joins the rows' transaction, so a failure here leaves tx_ uncommitted and the
  // rows are not kept without it.
  library::sql([&] { note_index::record_note_fingerprint(conn_, {notes_root, file_}, content_); });
  tx_->commit();
  return saved_;
}

// Guards against an old edit bringing a deleted note back. An existing file passes at once;
// otherwise a match in either table is a conflict. A file outside the notes root already fails in
// sync_rel_path.
void check_name_not_deleted(db::Connection& conn, const fs::path& file, const fs::path& notes_root) {
  if (exists_following(file)) return;
  const std::string rel = sync_rel_path(file, notes_root);
  const std::string canonical = library::canonical_text(file);
  bool deleted = library::sql([&] {
    // The trash is searched by full path and the deletion log by root-relative path: for root /n
    // and file /n/a/B.md these are "/n/a/B.md" and "a/B.md". SQLite's built-in lower() folds ASCII
    // letters only.
    SQLite::Statement q(conn.sqlite(),
                        "SELECT EXISTS(SELECT 1 FROM trash_entries WHERE lower(original_path) = lower(?1)) "
                        "OR EXISTS(SELECT 1 FROM deleted_log WHERE lower(rel_path) = lower(?2))");
    q.bind(1, canonical);
    q.bind(2, rel);
    q.executeStep();
    return q.getColumn(0).getInt() != 0;
  });
  if (deleted) throw RepositoryError::conflict("笔记已删除，已阻止旧编辑重新创建文件");
}

void remove_stale_index(db::Connection& conn, const fs::path& file, const fs::path& notes_root) {
  if (exists_following(file)) throw RepositoryError::conflict("笔记文件仍然存在，不能按失效索引清理");
  std::string root_key = library::canonical_text(notes_root);
  while (!root_key.empty() && root_key.back() == '/') root_key.pop_back();
  const std::string path_text = path_text::path_to_text(file);
  const std::string note_key = normalize_note_path(path_text);
  library::Transaction tx(conn);
  library::sql([&] {
    queries::remove_note_record(conn, path_text);
    // The slash ends the root's last folder name, so root /n does not claim /notes/a.md. For a
    // note outside the root just the note record is removed.
    const std::string prefix = root_key + "/";
    if (has_root_prefix(note_key, prefix)) {
      SQLite::Statement d(conn.sqlite(),
                          "DELETE FROM note_index_state WHERE root_path = ?1 AND lower(rel_path) = lower(?2)");
      d.bind(1, root_key);
      d.bind(2, note_key.substr(prefix.size()));
      d.exec();
    }
  });
  tx.commit();
}

// Gives the file's path below the notes root, without a leading slash. The root is tried as given
// and then with links resolved: if /n links to /data/n, the file /data/n/a/b.md misses "/n/" but
// matches "/data/n/" and gives "a/b.md". The root folder itself does not match and throws.
std::string sync_rel_path(const fs::path& file, const fs::path& notes_root) {
  const std::string file_text = normalize_note_path(path_text::path_to_text(file));
  std::error_code ec;
  fs::path resolved = library::resolve_existing(notes_root, ec);
  // A root that cannot be resolved is simply tried twice in its given form.
  if (ec) resolved = notes_root;
  for (const fs::path* root : {&notes_root, static_cast<const fs::path*>(&resolved)}) {
    std::string prefix = normalize_note_path(path_text::path_to_text(*root));
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    prefix += '/';
    if (has_root_prefix(file_text, prefix)) return file_text.substr(prefix.size());
  }
  throw RepositoryError::validation("删除记录不属于当前笔记库");
}

}  // namespace quillora::note_repository
