/*
 * Adapts mind-map requests to the map file functions. A call arrives as JSON, its required
 * arguments are read, the path policy is fetched from the command context for that one call, and
 * the result goes back as JSON. No state is kept here between calls, and a failure travels to the
 * caller as an exception.
 */
#include "commands/mindmap_file_commands.h"

#include "bridge/command_args.h"
#include "commands/file_commands_frame.h"
#include "core/error.h"
#include "library/portable_names.h"
#include "mindmap/map_files.h"

namespace quillora::commands::mindmap {

using quillora::mindmap::create_map_file;
using quillora::mindmap::import_map_file;
using quillora::mindmap::list_map_files;
using quillora::mindmap::read_map_file;
using quillora::mindmap::sanitize_mind_map_name;
using quillora::mindmap::to_json_value;
using quillora::mindmap::write_map_file;

namespace {

using bridge::CommandContext;
using bridge::required_arg;

Json create_mind_map(CommandContext& ctx, const Json& args) {
  const auto title = required_arg<std::string>(ctx, args, "title");
  const auto content = required_arg<std::string>(ctx, args, "content");
  // The title is measured as the caller sent it, before sanitizing, so an overlong one is refused
  // and no file is created.
  if (!portable_names::title_within_limit(title)) throw Error(std::string(portable_names::kTitleTooLong));
  // The file gets the sanitized name, which may differ from the title, so a caller should rely on
  // the returned entry.
  return to_json_value(create_map_file(*file_frame::policy_of(ctx), sanitize_mind_map_name(title), content));
}

Json read_mind_map(CommandContext& ctx, const Json& args) {
  const auto file = required_arg<std::string>(ctx, args, "filePath");
  return read_map_file(*file_frame::policy_of(ctx), file);
}

Json write_mind_map(CommandContext& ctx, const Json& args) {
  const auto file = required_arg<std::string>(ctx, args, "filePath");
  const auto content = required_arg<std::string>(ctx, args, "content");
  write_map_file(*file_frame::policy_of(ctx), file, content);
  // Null stands for success; a failed write has to throw to be noticed.
  return nullptr;
}

Json list_mind_maps(CommandContext& ctx, const Json&) {
  // Starts as an array so that an empty folder answers [] and not null.
  Json out = Json::array();
  for (const auto& e : list_map_files(*file_frame::policy_of(ctx))) out.push_back(to_json_value(e));
  return out;
}

Json import_mind_map(CommandContext& ctx, const Json& args) {
  const auto source_path = required_arg<std::string>(ctx, args, "sourcePath");
  const auto grant = required_arg<std::string>(ctx, args, "sourceGrant");
  // The grant is handed on with its path, as this handler checks neither.
  return to_json_value(import_map_file(*file_frame::policy_of(ctx), source_path, grant));
}

}  // namespace

std::vector<bridge::CommandEntry> mindmap_commands() {
  using bridge::CommandMode;
  return {{"create_mind_map", CommandMode::Sync, create_mind_map},
          {"read_mind_map", CommandMode::Sync, read_mind_map},
          {"write_mind_map", CommandMode::Sync, write_mind_map},
          {"list_mind_maps", CommandMode::Sync, list_mind_maps},
          {"import_mind_map", CommandMode::Sync, import_mind_map}};
}

}  // namespace quillora::commands::mindmap
