#include "commands/file_commands_trash.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "access/path_policy.h"
#include "access/resource_access.h"
#include "commands/file_commands_frame.h"
#include "commands/file_commands_resources.h"
#include "core/error.h"
#include "core/path_text.h"
#include "core/text.h"
#include "db/note_paths.h"
#include "db/note_rows.h"
#include "db/transaction.h"
#include "library/note_repository.h"
#include "library/own_names.h"
#include "platform/durable_file.h"
#include "bridge/command_args.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using namespace file_frame;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

inline constexpr std::string_view kBadTrashPath = "回收路径无效";

// The entry folder, refused unless it is a ".trash/<name>" folder inside the
// current notes root (or does not exist any more).
fs::path checked_entry_folder(const path_policy::PathPolicy& policy, const fs::path& trash_path) {
  const fs::path folder = trash_path.parent_path();
  if (folder.empty() || folder == trash_path) throw Error(std::string(kBadTrashPath));
  if (!exists_no_follow(folder)) return folder;
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  const fs::path root = fs::canonical(policy.notes_root(), ec);
  if (ec || !path_policy::is_inside(canonical, root) || path_policy::same_path(canonical, root) ||
      canonical.parent_path().filename() != own_names::kTrash || fs::is_symlink(folder, ec))
    throw Error(std::string(kBadTrashPath));
  return canonical;
}

fs::path staging_path(const fs::path& folder) {
  std::string name = folder.filename().native();
  if (name.empty() || !text::is_valid_utf8(name)) name = "entry";
  return folder.parent_path() / ("." + name + "." + path_policy::random_v4_hex() + ".purge");
}

Json permanent_delete(CommandContext& ctx, const Json& args) {
  const auto entry_id = bridge::required_arg<std::string>(ctx, args, "entryId");
  (void)bridge::optional_arg<std::string>(ctx, args, "notesDir");
  const auto db = db_of(ctx);
  purge_trash_entry(*db, *policy_of(ctx), entry_id);
  return nullptr;
}

Json empty_trash(CommandContext& ctx, const Json& args) {
  (void)bridge::optional_arg<std::string>(ctx, args, "notesDir");
  const auto db = db_of(ctx);
  const auto policy = policy_of(ctx);
  std::string root = db::normalize_note_path(path_text::path_to_text(policy->notes_root()));
  std::string prefix = root;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  std::vector<std::string> ids;
  {
    WriterLock writer(*db);
    // substr/lower keep every character of the root literal (no LIKE wildcards).
    SQLite::Statement stmt(writer.conn.sqlite(),
                           "SELECT id FROM trash_entries WHERE original_path = ?1 OR "
                           "lower(substr(original_path, 1, length(?2))) = lower(?2) ORDER BY deleted_at ASC");
    stmt.bind(1, root);
    stmt.bind(2, prefix);
    try {
      while (stmt.executeStep()) ids.push_back(stmt.getColumn(0).getString());
    } catch (const SQLite::Exception& e) {
      throw Error(e.what());
    }
  }
  for (const auto& id : ids) purge_trash_entry(*db, *policy, id);
  return ids.size();
}

Json delete_file(CommandContext& ctx, const Json& args) {
  const auto file_path = bridge::required_arg<std::string>(ctx, args, "filePath");
  const auto policy = policy_of(ctx);
  const fs::path file = resource_access::require_attachment_resource(*policy, file_path);
  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  if (ec || status.type() == fs::file_type::not_found) return nullptr;
  if (!fs::is_regular_file(status)) throw Error("目标不是文件");
  if (!fs::remove(file, ec) && ec) throw Error("删除文件失败: " + ec.message());
  return nullptr;
}

}  // namespace

void purge_trash_entry(const db::DbState& db, const path_policy::PathPolicy& policy, std::string_view entry_id) {
  WriterLock writer(db);
  std::string trash_path, note_ids;
  try {
    SQLite::Statement stmt(writer.conn.sqlite(), "SELECT trash_path, note_ids FROM trash_entries WHERE id = ?1");
    stmt.bind(1, std::string(entry_id));
    if (!stmt.executeStep()) throw Error(std::string(note_repository::kNoRowsText));
    if (stmt.getColumn(0).isNull() || stmt.getColumn(1).isNull()) throw Error("Invalid column type");
    trash_path = stmt.getColumn(0).getString();
    note_ids = stmt.getColumn(1).getString();
  } catch (const std::exception& e) {
    throw Error(std::string("回收记录不存在: ") + e.what());
  }
  const fs::path folder = checked_entry_folder(policy, trash_path);
  const fs::path staged = staging_path(folder);
  std::error_code ec;
  if (exists_no_follow(folder)) {
    if (const auto err = platform::durable_file::rename_entry(folder, staged))
      throw Error("准备永久删除失败: " + err.message());
  }
  try {
    db::Transaction tx(writer.conn);
    for (const auto& id : json::parse_strict(note_ids)) db::queries::delete_note_rows(writer.conn, id.get<std::string>());
    SQLite::Statement del(writer.conn.sqlite(), "DELETE FROM trash_entries WHERE id = ?1");
    del.bind(1, std::string(entry_id));
    del.exec();
    tx.commit();
  } catch (const std::exception& e) {
    std::error_code back;
    if (exists_no_follow(staged)) fs::rename(staged, folder, back);
    throw Error(e.what());
  }
  if (fs::is_directory(fs::symlink_status(staged, ec)))
    fs::remove_all(staged, ec);
  else if (exists_no_follow(staged))
    fs::remove(staged, ec);
  if (ec) throw Error("清理回收文件失败: " + ec.message());
}

std::vector<CommandEntry> file_trash_commands() {
  return {
      {"empty_trash", CommandMode::Sync, empty_trash},
      {"permanent_delete", CommandMode::Sync, permanent_delete},
      {"delete_file", CommandMode::Sync, delete_file},
  };
}

}  // namespace quillora::commands
