/*
 * Connects the note import commands to the import functions, which do the work. Each handler reads
 * the source and its grant from the JSON arguments, adds the current path policy and the database,
 * and returns the import's result as the reply. Nothing is checked or stored at this level.
 */
#include "commands/note_import_commands.h"

#include "bridge/command_args.h"
#include "commands/file_commands_frame.h"
#include "export/local_import.h"

namespace quillora::commands {

using exports::import_granted_directory;
using exports::import_granted_files;
using exports::import_granted_note;
using exports::import_granted_zip;

namespace {

using bridge::CommandContext;
using bridge::required_arg;

Json import_note_handler(CommandContext& ctx, const Json& args) {
  const auto source_path = required_arg<std::string>(ctx, args, "sourcePath");
  const auto grant = required_arg<std::string>(ctx, args, "sourceGrant");
  // The objects returned by policy_of and db_of live until this full expression ends, so they are
  // held for the whole import.
  return import_granted_note(*file_frame::policy_of(ctx), source_path, grant, *file_frame::db_of(ctx));
}

Json import_notes_from_files_handler(CommandContext& ctx, const Json& args) {
  // The whole list is converted before the import starts, so a failed conversion leaves nothing
  // half imported.
  const auto files = required_arg<std::vector<path_policy::GrantedPath>>(ctx, args, "files");
  return import_granted_files(*file_frame::policy_of(ctx), files, *file_frame::db_of(ctx));
}

Json import_notes_from_directory_handler(CommandContext& ctx, const Json& args) {
  const auto source_path = required_arg<std::string>(ctx, args, "sourcePath");
  const auto grant = required_arg<std::string>(ctx, args, "sourceGrant");
  return import_granted_directory(*file_frame::policy_of(ctx), source_path, grant, *file_frame::db_of(ctx));
}

Json import_notes_from_zip_handler(CommandContext& ctx, const Json& args) {
  const auto source_path = required_arg<std::string>(ctx, args, "sourcePath");
  const auto grant = required_arg<std::string>(ctx, args, "sourceGrant");
  return import_granted_zip(*file_frame::policy_of(ctx), source_path, grant, *file_frame::db_of(ctx));
}

}  // namespace

// The strings are the names callers use, so changing one breaks its callers even though the code
// still compiles.
std::vector<bridge::CommandEntry> import_commands() {
  using bridge::CommandMode;
  return {
      {"import_note", CommandMode::Sync, import_note_handler},
      {"import_notes_from_directory", CommandMode::Sync, import_notes_from_directory_handler},
      {"import_notes_from_files", CommandMode::Sync, import_notes_from_files_handler},
      {"import_notes_from_zip", CommandMode::Sync, import_notes_from_zip_handler},
  };
}

}  // namespace quillora::commands
