/*
 * Answers a request for one image named in a note. The command decodes the arguments and takes the
 * current policy, then hands over to fetch_export_note_image, which checks the note path, reads
 * the note as UTF-8 and passes its text with `source` to the fetcher. A failing path check or read
 * ends the command before the fetcher is called.
 */
#include "commands/export_image_fetch_commands.h"

#include "access/path_policy.h"
#include "bridge/command_args.h"
#include "commands/file_commands_frame.h"
#include "export/export_image_fetch.h"

namespace quillora::commands::export_image_fetch {

namespace fs = std::filesystem;

std::string fetch_export_note_image(const path_policy::PathPolicy& policy, const std::string& note_path,
                                    const std::string& source,
                                    const exports::export_image_fetch::FetchSettings& settings, std::stop_token stop) {
  const fs::path note = file_frame::require_markdown_note_path(policy, note_path);
  return exports::export_image_fetch::fetch_note_image(file_frame::read_file(note, "", true), source, settings, stop);
}

}  // namespace quillora::commands::export_image_fetch

namespace quillora::commands {
namespace {

Json fetch_command(bridge::CommandContext& ctx, const Json& args) {
  const auto note_path = bridge::required_arg<std::string>(ctx, args, "notePath");
  const auto source = bridge::required_arg<std::string>(ctx, args, "source");
  const auto policy = file_frame::policy_of(ctx);
  // Built on the first call and shared by later ones; C++ runs this initialisation once even when
  // calls overlap.
  static const exports::export_image_fetch::FetchSettings settings = exports::export_image_fetch::default_settings();
  return export_image_fetch::fetch_export_note_image(*policy, note_path, source, settings, ctx.stop);
}

}  // namespace

std::vector<bridge::CommandEntry> export_image_fetch_commands() {
  return {{"fetch_export_note_image", bridge::CommandMode::Network, fetch_command}};
}

}  // namespace quillora::commands
