/*
 * Moves archives between task folders and places picked by the user, with a token standing for a
 * task folder and a grant for a picked path. Saving and discarding turn the token into a folder
 * through archive_task_folder, while staging makes a new token and folder. Saving ends the task by
 * deleting its folder; staging leaves it in place for the import, and discarding removes it
 * afterwards.
 */
#include "commands/archive_handover.h"

#include "access/grants.h"
#include "access/path_policy.h"
#include "commands/archive_export_commands.h"
#include "commands/file_commands_frame.h"
#include "export/notes_archive.h"
#include "core/error.h"
#include "core/path_text.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/dirs.h"
#include "platform/durable_file.h"
#include "bridge/command_args.h"

namespace quillora::commands {

namespace fs = std::filesystem;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

fs::path archive_task_folder(const std::string& token) {
  const auto parsed = uuid::parse(token);
  // The round trip accepts one spelling per UUID: text such as "../x" fails, and so does any
  // variant that parses but is not written back identically.
  if (!parsed || uuid::to_hyphenated(*parsed) != token) throw Error(std::string(kBadArchiveTask));
  return exports::exports_dir() / token;
}

namespace {

Json save_notes_archive(CommandContext& ctx, const Json& args) {
  const auto token = bridge::required_arg<std::string>(ctx, args, "token");
  const auto target_path = bridge::required_arg<std::string>(ctx, args, "targetPath");
  const auto grant = bridge::required_arg<std::string>(ctx, args, "targetGrant");
  const fs::path task = archive_task_folder(token);
  const fs::path archive = task / kArchiveFileName;
  std::error_code ec;
  // symlink_status does not follow links, so a link named notes.zip is refused. A missing file
  // fails the same test, which covers a task already saved or discarded.
  if (!fs::is_regular_file(fs::symlink_status(archive, ec))) throw Error(std::string(kBadArchiveTask));
  const auto policy = file_frame::policy_of(ctx);
  const fs::path resolved = policy->resolve_write_target(target_path);
  // The grant is matched against the resolved target, not the page's text, and only once the
  // archive is known to exist.
  const fs::path target = path_policy::consume_grant(*policy, resolved, grant, path_policy::GrantPurpose::SaveTarget);
  platform::durable_file::copy_file(archive, target, {.mode = 0644});
  const auto bytes = fs::file_size(target, ec);
  // Thrown before the task folder is removed, so the export is still there after a failure.
  if (ec) throw Error(exports::notes_archive::io_error_text(ec));
  fs::remove_all(task, ec);  // the archive is where the person wanted it
  return OrderedJson{{"path", path_text::path_to_text(target)}, {"bytes", bytes}};
}

Json stage_notes_archive(CommandContext& ctx, const Json& args) {
  const auto source_path = bridge::required_arg<std::string>(ctx, args, "sourcePath");
  const auto grant = bridge::required_arg<std::string>(ctx, args, "sourceGrant");
  const auto policy = file_frame::policy_of(ctx);
  const fs::path source = path_policy::check_granted_path(*policy, source_path, grant);
  // Lowercased first, so "Notes.ZIP" passes; only the name is examined here, not the contents.
  if (text::ascii_lower(source.extension().native()) != ".zip") throw Error(std::string(kNotZip));
  const std::string token = uuid::new_v4();
  const fs::path task = exports::exports_dir() / token;
  platform::dirs::ensure_private_dir(task);
  try {
    platform::durable_file::copy_file(source, task / "import.zip");
  } catch (...) {
    // Cleanup errors are dropped so that the rethrow reports the copy's own failure.
    std::error_code ignored;
    fs::remove_all(task, ignored);
    throw;
  }
  return OrderedJson{{"token", token}};
}

Json discard_notes_archive(CommandContext& ctx, const Json& args) {
  const auto token = bridge::required_arg<std::string>(ctx, args, "token");
  const fs::path task = archive_task_folder(token);
  std::error_code ec;
  // A folder that is already gone is no error to remove_all, so discarding twice succeeds.
  fs::remove_all(task, ec);
  if (ec) throw Error(exports::notes_archive::io_error_text(ec));
  return nullptr;
}

}  // namespace

std::vector<CommandEntry> archive_handover_commands() {
  return {{"save_notes_archive", CommandMode::Async, save_notes_archive},
          {"stage_notes_archive", CommandMode::Async, stage_notes_archive},
          {"discard_notes_archive", CommandMode::Sync, discard_notes_archive}};
}

}  // namespace quillora::commands
