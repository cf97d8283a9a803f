/*
 * Registers the command that decodes the page's root and token and passes them, with the context's
 * path policy and database, to exports::import_local_notes_archive. Both arguments are decoded
 * before policy and database are fetched, and the function's result is the answer.
 */
#include "commands/archive_import_commands.h"

#include "bridge/command_args.h"
#include "commands/file_commands_frame.h"
#include "export/archive_import.h"

namespace quillora::commands {
namespace {

Json import_local_notes_archive_command(bridge::CommandContext& ctx, const Json& args) {
  const auto root = bridge::required_arg<std::string>(ctx, args, "root");
  const auto token = bridge::required_arg<std::string>(ctx, args, "token");
  return exports::import_local_notes_archive(*file_frame::policy_of(ctx), *file_frame::db_of(ctx), root, token);
}

}  // namespace

std::vector<bridge::CommandEntry> archive_import_commands() {
  return {{"import_local_notes_archive", bridge::CommandMode::Async, import_local_notes_archive_command}};
}

}  // namespace quillora::commands
