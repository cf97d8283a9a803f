/*
 * Erases one trash entry, files and rows, and finds the entries that belong to a notes root.
 * Before the commit the files are only renamed, so a failed transaction can be answered with
 * another rename. Erasing comes last, so a failure there leaves stray files but no row that still
 * names them.
 */
#include "library/trash_purge.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>

#include "core/error.h"
#include "core/json.h"
#include "core/path_text.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/note_paths.h"
#include "db/note_rows.h"
#include "db/transaction.h"
#include "library/library_paths.h"
#include "library/note_repository.h"
#include "library/note_repository_atomic.h"
#include "library/own_names.h"
#include "platform/durable_file.h"

namespace quillora::trash_purge {
namespace {

namespace fs = std::filesystem;
using note_repository::exists_no_follow;

// The entry folder, refused unless it is a ".trash/<name>" folder inside the
// notes root (or does not exist any more).
fs::path checked_entry_folder(const fs::path& notes_root, const fs::path& trash_path) {
  // parent_path is empty for a bare name and returns the path itself for a root such as /; neither
  // can be an entry folder.
  const fs::path folder = trash_path.parent_path();
  if (folder.empty() || folder == trash_path) throw Error(std::string(kBadTrashPath));
  if (!exists_no_follow(folder)) return folder;
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  const fs::path root = fs::canonical(notes_root, ec);
  // Both paths have their links and dot-dot parts resolved before they are compared. The folder
  // must sit directly in a trash folder, not deeper, and the last test refuses a folder that is
  // itself a link even when its target would pass.
  if (ec || !library::real_path_within(canonical, root) || canonical.native() == root.native() ||
      own_names::classify(canonical.parent_path().filename().native()) != own_names::Kind::trash ||
      fs::is_symlink(folder, ec))
    throw Error(std::string(kBadTrashPath));
  return canonical;
}

// For .trash/ab the result is .trash/.ab.HEX.purge, where HEX is the 32 digits of a new UUID
// without its dashes. Keeping the same parent makes staging a rename within one directory.
fs::path staging_path(const fs::path& folder) {
  std::string name = folder.filename().native();
  if (name.empty() || !text::is_valid_utf8(name)) name = "entry";
  std::string hex = uuid::new_v4();
  std::erase(hex, '-');
  return folder.parent_path() / ("." + name + "." + hex + ".purge");
}

}  // namespace

void purge_entry(db::Connection& conn, const fs::path& notes_root, std::string_view entry_id) {
  std::string trash_path, note_ids;
  try {
    SQLite::Statement stmt(conn.sqlite(), "SELECT trash_path, note_ids FROM trash_entries WHERE id = ?1");
    stmt.bind(1, std::string(entry_id));
    // Thrown inside the try, so a missing row gets the same message prefix as a failed read.
    if (!stmt.executeStep()) throw Error(std::string(note_repository::kNoRowsText));
    if (stmt.getColumn(0).isNull() || stmt.getColumn(1).isNull()) throw Error("Invalid column type");
    trash_path = stmt.getColumn(0).getString();
    note_ids = stmt.getColumn(1).getString();
  } catch (const std::exception& e) {
    throw Error(std::string("回收记录不存在: ") + e.what());
  }
  const fs::path folder = checked_entry_folder(notes_root, trash_path);
  const fs::path staged = staging_path(folder);
  std::error_code ec;
  if (exists_no_follow(folder)) {
    if (const auto err = platform::durable_file::rename_entry(folder, staged))
      throw Error("准备永久删除失败: " + err.message());
  }
  try {
    db::Transaction tx(conn);
    // An id list that does not parse, or an element that is not a string, throws here and ends in
    // the catch below like a database failure.
    for (const auto& id : json::parse_strict(note_ids)) db::queries::delete_note_rows(conn, id.get<std::string>());
    SQLite::Statement del(conn.sqlite(), "DELETE FROM trash_entries WHERE id = ?1");
    del.bind(1, std::string(entry_id));
    del.exec();
    tx.commit();
  } catch (const std::exception& e) {
    // tx has gone out of scope by now, so the rows are rolled back before the folder returns to
    // its place.
    if (exists_no_follow(staged)) platform::durable_file::rename_back(staged, folder);
    throw Error(e.what());
  }
  // symlink_status looks at the staged item itself, so a link is removed as a link and its target
  // is not walked.
  if (fs::is_directory(fs::symlink_status(staged, ec)))
    fs::remove_all(staged, ec);
  else if (exists_no_follow(staged))
    fs::remove(staged, ec);
  if (ec) throw Error("清理回收文件失败: " + ec.message());
}

std::vector<std::string> entries_under(db::Connection& conn, const fs::path& notes_root) {
  std::string root = db::normalize_note_path(path_text::path_to_text(notes_root));
  std::string prefix = root;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // With root /n the first three characters are compared, so /N/a.md matches and /n2/a.md does
  // not.
  prefix += '/';
  // substr/lower keep every character of the root literal (no LIKE wildcards).
  SQLite::Statement stmt(conn.sqlite(),
                         "SELECT id FROM trash_entries WHERE original_path = ?1 OR "
                         "lower(substr(original_path, 1, length(?2))) = lower(?2) ORDER BY deleted_at ASC");
  stmt.bind(1, root);
  stmt.bind(2, prefix);
  std::vector<std::string> ids;
  try {
    while (stmt.executeStep()) ids.push_back(stmt.getColumn(0).getString());
  } catch (const SQLite::Exception& e) {
    throw Error(e.what());
  }
  return ids;
}

}  // namespace quillora::trash_purge
