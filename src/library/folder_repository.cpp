/*
 * Creates, trashes and moves folders of the notes library while keeping the disk, the notes table
 * and the sync records in step. Trash and move hash the files before the single rename, because
 * deletions are recorded under the old paths, and only then rewrite rows in a transaction. File
 * writes are gathered in a pending list that is committed after the database, so a throw on the
 * way can still drop them. The catch blocks depend on order: pending writes go first, then the
 * folder is put back.
 */
#include "library/folder_repository.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>

#include "platform/durable_file.h"
#include "core/error_text.h"
#include "core/hash.h"
#include "core/path_text.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/connection.h"
#include "db/note_paths.h"
#include "core/note_text.h"
#include "db/note_links.h"
#include "library/library_paths.h"
#include "library/own_names.h"
#include "library/portable_names.h"
#include "library/sync_intents.h"
#include "library/transaction.h"
#include "library/trash_resources.h"

namespace fs = std::filesystem;
namespace queries = quillora::db::queries;
using quillora::note_repository::AtomicWrite;
using quillora::note_repository::ErrorKind;
using quillora::note_repository::RepositoryError;

namespace quillora::folder_repository {
namespace {

constexpr std::string_view kNameRuleMessage = "文件夹名称无效、过长或使用了系统保留名称";

// The length is counted in bytes, not characters: 60 Chinese characters of three bytes each just
// fit in 180. The empty test comes first because the later tests read the first and last
// character.
bool valid_name(std::string_view name) {
  if (name.empty() || name[0] == '.' || name.size() > kMaxFolderNameBytes) return false;
  // The prefix also covers kMarkerName, so no folder can take the place of a marker file.
  if (name.starts_with("_quillora_") || name == own_names::kAssets) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  for (char32_t c : text::to_u32(name)) {
    // Refuses the control characters on both sides of printable ASCII, 0x00 to 0x1F and 0x7F to
    // 0x9F.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (std::u32string_view(U"\\/:*?\"<>|").find(c) != std::u32string_view::npos) return false;
  }
  // Windows reserves device names whatever extension follows, so only the part before the first
  // dot is tested: "nul.old" is checked as "NUL".
  std::string head(name.substr(0, name.find('.')));
  return !portable_names::is_reserved_device_name(text::to_upper_full(head));
}

// Path of p relative to root, as the sync records store it. When p is not inside root, the
// caller's failure text becomes the validation error.
std::string rel_text(const fs::path& root, const fs::path& p, std::string_view failure) {
  auto rel = library::relative_components(library::canonical_text(root), library::canonical_text(p));
  if (!rel) throw RepositoryError::validation(std::string(failure));
  return library::join_components(*rel);
}

// Returns copies rather than a live statement, so callers can update the notes table while they
// loop over the rows.
std::vector<std::pair<std::string, std::string>> active_note_rows(db::Connection& conn) {
  return library::sql([&] {
    std::vector<std::pair<std::string, std::string>> rows;
    auto st = conn.prepare_cached("SELECT id,file_path FROM notes WHERE is_trashed=FALSE");
    while (st->executeStep()) rows.emplace_back(st->getColumn(0).getString(), st->getColumn(1).getString());
    return rows;
  });
}

// An empty rel gives base itself.
fs::path join_rel(const fs::path& base, const std::vector<std::string>& rel) {
  fs::path p = base;
  for (const auto& c : rel) p /= c;
  return p;
}

bool ends_with(std::string_view s, std::string_view x) { return s.size() >= x.size() && s.substr(s.size() - x.size()) == x; }

}  // namespace

void validate_folder_name(const fs::path& notes_root, const fs::path& folder) {
  auto rel = library::relative_components(library::canonical_text(notes_root), library::canonical_text(folder));
  if (!rel) throw RepositoryError::validation("文件夹不属于当前笔记库");
  if (rel->empty()) throw RepositoryError::validation("不能修改笔记根目录");
  for (const auto& c : *rel) {
    // valid_name would refuse these components too; testing them first gives the message about the
    // path instead of the one about the name.
    if (c == ".." || c == "/" || c == "//" || (c.size() == 2 && c[1] == ':'))
      throw RepositoryError::validation("文件夹路径无效");
    if (!valid_name(c)) throw RepositoryError::validation(std::string(kNameRuleMessage));
  }
}

// Opens no transaction of its own, so the callers here run it inside theirs and the record stands
// or falls with the rest of the change. A "delete" leaves a row in deleted_log with the last hash,
// marked as not synced; any other operation clears that row, because the path exists again.
void record_sync_change(db::Connection& conn, const fs::path& notes_root, const fs::path& file,
                        std::string_view content_hash, std::string_view operation) {
  const std::string rel = rel_text(notes_root, file, "文件夹同步路径无效");
  library::sql([&] {
    library::record_local_intent(conn, notes_root, rel, operation, content_hash);
    if (operation == "delete") {
      auto st = conn.prepare_cached("INSERT OR REPLACE INTO deleted_log(rel_path,last_hash,synced) VALUES (?1,?2,0)");
      st->bind(1, rel);
      st->bind(2, std::string(content_hash));
      st->exec();
    } else {
      auto st = conn.prepare_cached("DELETE FROM deleted_log WHERE rel_path=?1");
      st->bind(1, rel);
      st->exec();
    }
  });
}

void create_directory(db::Connection& conn, const fs::path& notes_root, const fs::path& folder) {
  validate_folder_name(notes_root, folder);
  if (note_repository::exists_following(folder)) throw RepositoryError::conflict("文件夹已经存在");
  std::vector<fs::path> created;  // innermost first
  // Must run before the folders are created, since afterwards none of them would be missing. With
  // a present and a/b/c requested, created holds a/b/c and then a/b.
  for (fs::path p = folder; !p.empty() && !note_repository::exists_following(p); p = p.parent_path()) {
    created.push_back(p);
    // The parent of a root is the root itself, so without this test the loop might not end.
    if (p == p.parent_path()) break;
  }
  std::error_code ec;
  platform::durable_file::create_folders(folder, ec);
  if (ec) throw RepositoryError::io(ec);
  note_repository::PendingWrites markers;
  try {
    library::Transaction tx(conn);
    const std::string marker_hash = hash::sha256_hex(kMarkerBytes);
    // Goes backwards through the list, so the marker of an outer folder is written and recorded
    // before that of a folder inside it.
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
      const fs::path marker = *it / kMarkerName;
      markers.push_back(note_repository::write_file_atomically(marker, kMarkerBytes));
      // "restore" also clears the deleted_log row that an earlier folder of the same name may have
      // left for its marker.
      record_sync_change(conn, notes_root, marker, marker_hash, "restore");
    }
    tx.commit();
  } catch (...) {
    // The pending markers are dropped before the folders, since fs::remove deletes a directory
    // only when it is empty. The innermost-first order of created empties each parent in turn, and
    // a folder that holds anything else stays.
    markers.clear();
    for (const auto& d : created) fs::remove(d, ec);
    throw;
  }
  note_repository::commit_all(markers);
}

// Lists the regular content with its hashes and throws on the first entry it cannot examine, so
// callers never work from a partial list.
std::vector<FolderFile> collect_folder_files(const fs::path& folder) {
  std::vector<FolderFile> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) throw RepositoryError(ErrorKind::io, error_text::io(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) throw RepositoryError(ErrorKind::io, error_text::io(ec));
    const std::string name = it->path().filename().native();
    std::error_code sec;
    // Looks at the entry itself without following links; otherwise the symlink test below could
    // not see one.
    auto st = it->symlink_status(sec);
    if (sec) throw RepositoryError(ErrorKind::io, error_text::io(sec));
    if (name == own_names::kTrash) {
      // Keeps the walk out of the trash folder, whose content is not part of the folder's own
      // files.
      if (fs::is_directory(st)) it.disable_recursion_pending();
      continue;
    }
    // One link anywhere outside the trash folder refuses the whole operation.
    if (fs::is_symlink(st)) throw RepositoryError::validation("文件夹包含符号链接，已取消操作");
    if (fs::is_directory(st)) continue;
    const std::string shown = text::lossy_utf8(name);
    // Working files of atomic writes and downloads are not recorded for sync, although a rename of
    // the folder still carries them along.
    if (ends_with(shown, note_repository::kTempSuffix) || ends_with(shown, note_repository::kBackupSuffix) ||
        ends_with(shown, note_repository::kDownloadSuffix))
      continue;
    try {
      out.push_back({it->path(), hash::sha256_file_hex(it->path())});
    } catch (const Error& e) {
      throw RepositoryError::io(e.what());
    }
  }
  // A failing increment can leave the iterator at its end, which closes the loop before the check
  // inside it runs; this one catches that case.
  if (ec) throw RepositoryError(ErrorKind::io, error_text::io(ec));
  return out;
}

namespace {

// Runs after the rename, so the paths in files no longer exist on disk; they serve only as names
// for the deletion records, with hashes taken earlier.
void record_trashed_directory(db::Connection& conn, const std::string& folder_text, const fs::path& destination,
                              const std::vector<FolderFile>& files, const fs::path& notes_root,
                              const std::string& entry_id, const fs::path& entry) {
  library::Transaction tx(conn);
  const std::string dest_text = library::canonical_text(destination);
  Json ids = Json::array();
  for (const auto& [id, path] : active_note_rows(conn)) {
    auto rel = library::relative_components(folder_text, db::normalize_note_path(path));
    if (!rel) continue;
    const std::string new_path = library::canonical_text(join_rel(fs::path(dest_text), *rel));
    library::sql([&] {
      SQLite::Statement u(conn.sqlite(), "UPDATE notes SET file_path=?1,is_trashed=TRUE WHERE id=?2");
      u.bind(1, new_path);
      u.bind(2, id);
      u.exec();
    });
    ids.push_back(id);
  }
  for (const auto& f : files) record_sync_change(conn, notes_root, f.path, f.hash, "delete");
  const std::string sync_rel = rel_text(notes_root, fs::path(folder_text), "文件夹同步路径无效");
  library::sql([&] {
    SQLite::Statement ins(conn.sqlite(),
                          "INSERT INTO trash_entries(id,kind,original_path,trash_path,note_ids,sync_rel_path) "
                          "VALUES (?1,'directory',?2,?3,?4,?5)");
    ins.bind(1, entry_id);
    ins.bind(2, folder_text);
    ins.bind(3, dest_text);
    ins.bind(4, ids.dump());
    ins.bind(5, sync_rel);
    ins.exec();
  });
  trash_resources::ResourceManifest manifest;
  for (const auto& f : files) manifest.sync_paths.push_back(rel_text(notes_root, f.path, "文件夹同步路径无效"));
  // Written before the commit, so a manifest that cannot be saved abandons the database changes
  // too, and trash_directory moves the folder back.
  trash_resources::write_resource_manifest(entry, manifest);
  tx.commit();
}

// Visits the active notes in the whole library, not just the moved ones, because a note elsewhere
// may link into the folder. The rename has already happened, so files are read at their new place,
// while old paths serve to resolve the links as they were written.
void apply_directory_move(db::Connection& conn, const std::vector<std::pair<std::string, std::string>>& rows,
                          const std::string& root_text, const std::string& source_text,
                          const std::string& target_text, note_repository::PendingWrites& pending,
                          const std::vector<FolderFile>& source_files, const fs::path& notes_root,
                          const fs::path& target) {
  library::Transaction tx(conn);
  for (const auto& [id, path] : rows) {
    const std::string old_path = db::normalize_note_path(path);
    if (!library::relative_components(root_text, old_path)) continue;
    std::string current = old_path;
    if (auto rel = library::relative_components(source_text, old_path)) {
      current = library::canonical_text(join_rel(fs::path(target_text), *rel));
    }
    auto bytes = note_repository::try_read_file(current);
    if (!bytes) throw RepositoryError::io(bytes.error());
    if (!text::is_valid_utf8(*bytes)) throw RepositoryError::io("stream did not contain valid UTF-8");
    std::string rewritten = rewrite_moved_links(*bytes, fs::path(old_path), fs::path(current), root_text,
                                                source_text, target_text);
    // Each path lies inside the other with nothing left over, so both name the same place.
    const auto down = library::relative_components(old_path, current);
    const auto up = library::relative_components(current, old_path);
    const bool same_place = down && up && down->empty() && up->empty();
    // A note that neither moved nor changed is left alone, which also keeps its updated_at.
    if (same_place && rewritten == *bytes) continue;
    // A moved note whose links stay valid needs no new file content, only the new path in its row.
    if (rewritten != *bytes) pending.push_back(note_repository::write_file_atomically(current, rewritten));
    library::sql([&] {
      SQLite::Statement u(conn.sqlite(),
                          "UPDATE notes SET file_path=?1,content=?2,word_count=?3,updated_at=datetime('now') WHERE id=?4");
      u.bind(1, current);
      u.bind(2, rewritten);
      u.bind(3, static_cast<std::int64_t>(note_text::word_count(rewritten)));
      u.bind(4, id);
      u.exec();
      queries::update_backlinks(conn, id, note_text::extract_wiki_links(rewritten));
    });
  }
  const fs::path marker = target / kMarkerName;
  // Comes before the target is listed below, so a new marker is recorded for sync with the other
  // files.
  if (!note_repository::exists_no_follow(marker))
    pending.push_back(note_repository::write_file_atomically(marker, kMarkerBytes));
  for (const auto& f : source_files) record_sync_change(conn, notes_root, f.path, f.hash, "delete");
  // Lists the target afresh after the rewriting, so the hashes belong to the new text, whereas
  // source_files still has those from before the move.
  for (const auto& f : collect_folder_files(target)) record_sync_change(conn, notes_root, f.path, f.hash, "restore");
  tx.commit();
}

}  // namespace

std::string trash_directory(db::Connection& conn, const fs::path& notes_root, const fs::path& folder) {
  const std::string folder_text = library::canonical_text(folder);
  validate_folder_name(notes_root, folder);
  std::error_code ec;
  if (!fs::is_directory(fs::status(folder, ec))) throw RepositoryError::validation("文件夹不存在");
  const std::vector<FolderFile> files = collect_folder_files(folder);
  const std::string entry_id = uuid::new_v4();
  // Each entry gets a folder with its own id, so folders of the same name can lie in the trash
  // side by side.
  const fs::path entry = notes_root / own_names::kTrash / entry_id;
  const fs::path destination = entry / folder.filename();
  platform::durable_file::create_folders(entry, ec);
  if (ec) throw RepositoryError::io(ec);
  if (auto rerr = note_repository::rename_no_replace(folder, destination)) throw RepositoryError::io(rerr);
  try {
    record_trashed_directory(conn, folder_text, destination, files, notes_root, entry_id, entry);
  } catch (...) {
    // If the folder cannot be moved back, this error replaces the first one and the entry is not
    // cleaned up, because it still holds the user's files.
    if (auto back = note_repository::rename_no_replace(destination, folder)) throw RepositoryError::io(back);
    trash_resources::remove_entry_leftovers(entry);
    throw;
  }
  return entry_id;
}

void move_directory(db::Connection& conn, const fs::path& notes_root, const fs::path& source, const fs::path& target) {
  const std::string root_text = library::canonical_text(notes_root);
  const std::string source_text = library::canonical_text(source);
  const std::string target_text = library::canonical_text(target);
  validate_folder_name(notes_root, source);
  validate_folder_name(notes_root, target);
  std::error_code ec;
  constexpr std::string_view kRefusal = "文件夹已移动、目标已存在，或目标是自身的子文件夹";
  // The last test refuses the source itself as well as anything below it, such as moving a to a/b.
  if (!fs::is_directory(fs::status(source, ec)) || note_repository::exists_following(target) ||
      library::relative_components(source_text, target_text))
    throw RepositoryError::conflict(std::string(kRefusal));
  const std::vector<FolderFile> files = collect_folder_files(source);
  const auto rows = active_note_rows(conn);
  if (target.has_parent_path()) {
    platform::durable_file::create_folders(target.parent_path(), ec);
    if (ec) throw RepositoryError::io(ec);
  }
  if (auto rerr = note_repository::rename_no_replace(source, target)) {
    // The target may have appeared since the check above; the rename does not replace it, and the
    // caller gets the same conflict as before.
    if (rerr.value() == EEXIST || rerr.value() == ENOTEMPTY) throw RepositoryError::conflict(std::string(kRefusal));
    throw RepositoryError::io(rerr);
  }
  note_repository::PendingWrites pending;
  try {
    apply_directory_move(conn, rows, root_text, source_text, target_text, pending, files, notes_root, target);
  } catch (...) {
    // Pending writes can name files under target, so they are dropped while those paths still
    // exist, before the folder goes back.
    pending.clear();
    if (auto back = note_repository::rename_no_replace(target, source)) throw RepositoryError::io(back);
    throw;
  }
  note_repository::commit_all(pending);
}

}  // namespace quillora::folder_repository
