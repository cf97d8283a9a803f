/*
 * Purges trash entries and deletes single resource files. permanent_delete and empty_trash both
 * end in purge_trash_entry, which takes the writer lock itself, so empty_trash lets go of its own
 * lock before purging. delete_file works on the file system alone, on a path first passed through
 * resource_access.
 */
#include "commands/file_commands_trash.h"

#include "access/path_policy.h"
#include "access/resource_access.h"
#include "commands/file_commands_frame.h"
#include "core/error.h"
#include "library/trash_purge.h"
#include "bridge/command_args.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using namespace file_frame;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

void purge_trash_entry(const db::DbState& db, const path_policy::PathPolicy& policy, std::string_view entry_id) {
  WriterLock writer(db);
  trash_purge::purge_entry(writer.conn, policy.notes_root(), entry_id);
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
  std::vector<std::string> ids;
  {
    // The ids are copied out under a short lock. With three ids the writer is locked four times in
    // all, and other writers can run in between.
    WriterLock writer(*db);
    ids = trash_purge::entries_under(writer.conn, policy->notes_root());
  }
  for (const auto& id : ids) purge_trash_entry(*db, *policy, id);
  return ids.size();
}

Json delete_file(CommandContext& ctx, const Json& args) {
  const auto file_path = bridge::required_arg<std::string>(ctx, args, "filePath");
  const auto policy = policy_of(ctx);
  const fs::path file = resource_access::require_attachment_resource(*policy, file_path);
  std::error_code ec;
  // The link itself is examined, not its target, so a symbolic link is refused below as not a
  // regular file.
  const auto status = fs::symlink_status(file, ec);
  if (ec || status.type() == fs::file_type::not_found) return nullptr;
  if (!fs::is_regular_file(status)) throw Error("目标不是文件");
  // remove returns false without an error when the file vanished after the check, which counts as
  // deleted.
  if (!fs::remove(file, ec) && ec) throw Error("删除文件失败: " + ec.message());
  return nullptr;
}

}  // namespace

std::vector<CommandEntry> file_trash_commands() {
  return {
      {"empty_trash", CommandMode::Sync, empty_trash},
      {"permanent_delete", CommandMode::Sync, permanent_delete},
      {"delete_file", CommandMode::Sync, delete_file},
  };
}

}  // namespace quillora::commands
