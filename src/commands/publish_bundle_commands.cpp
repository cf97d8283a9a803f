/*
 * Takes a page's HTML and title from the command arguments and has the export module write them
 * into the publish queue.
 */
#include "commands/publish_bundle_commands.h"

#include "bridge/command_args.h"
#include "core/path_text.h"
#include "export/publish_bundle.h"
#include "platform/dirs.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;

Json export_publish_bundle_handler(bridge::CommandContext& ctx, const Json& args) {
  const auto html = bridge::required_arg<std::string>(ctx, args, "html");
  const auto title = bridge::required_arg<std::string>(ctx, args, "title");
  // Optional: without it the bundle is still written, and the writer receives an empty optional.
  const auto source = bridge::optional_arg<std::string>(ctx, args, "sourceNotePath");
  // The queue folder is fixed here and cannot be chosen through the arguments.
  const fs::path queue = platform::dirs::desktop_data_dir() / exports::kPublishQueueFolder;
  return path_text::path_to_text(exports::write_publish_bundle(queue, html, title, source));
}

}  // namespace

std::vector<bridge::CommandEntry> publish_commands() {
  return {{"export_publish_bundle", bridge::CommandMode::Async, export_publish_bundle_handler}};
}

}  // namespace quillora::commands
