/*
 * Turns an outline file from another program into a new map. The command checks the grant, reads
 * the outline, builds and serializes the document in memory, and creates the map file as its last
 * step, so a failure before that leaves no new map behind.
 */
#include "commands/mindmap_import_commands.h"

#include "access/grants.h"
#include "access/path_policy.h"
#include "bridge/command_args.h"
#include "commands/file_commands_frame.h"
#include "mindmap/map_files.h"
#include "core/error.h"
#include "mindmap/mindmap_document.h"
#include "mindmap/mindmap_import.h"

namespace quillora::commands::mindmap {

using quillora::mindmap::ImportedOutline;
using quillora::mindmap::build_mind_map_document;
using quillora::mindmap::create_map_file;
using quillora::mindmap::mind_map_document_text;
using quillora::mindmap::read_outline_file;
using quillora::mindmap::sanitize_mind_map_name;
using quillora::mindmap::to_json_value;

namespace fs = std::filesystem;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

namespace {

constexpr std::string_view kBuildFailed = "生成思维导图失败: ";

Json import_external_mind_map(CommandContext& ctx, const Json& args) {
  const auto source_path = bridge::required_arg<std::string>(ctx, args, "sourcePath");
  const auto grant = bridge::required_arg<std::string>(ctx, args, "sourceGrant");
  const auto policy = file_frame::policy_of(ctx);
  // Reading uses the path the grant check returned, not the caller's text.
  const fs::path source = path_policy::check_granted_path(*policy, source_path, grant);
  ImportedOutline outline = read_outline_file(source);
  // One sanitized name serves as both document title and file name, so the two agree.
  const std::string name = sanitize_mind_map_name(outline.title);
  std::string text;
  // Only building and serializing get the prefix; errors from the grant check, the reader or the
  // file creation keep their own text.
  try {
    text = mind_map_document_text(build_mind_map_document(name, outline.root));
  } catch (const std::exception& e) {
    throw Error(std::string(kBuildFailed) + e.what());
  }
  return to_json_value(create_map_file(*policy, name, text));
}

}  // namespace

std::vector<CommandEntry> mindmap_import_commands() {
  return {{"import_external_mind_map", CommandMode::Sync, import_external_mind_map}};
}

}  // namespace quillora::commands::mindmap
