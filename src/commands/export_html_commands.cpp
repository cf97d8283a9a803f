/*
 * Turns a list of notes into HTML pages, one pass of the loop per note. Argument decoding, the
 * count check and the grant come first, and a failure there ends the whole command. Inside the
 * loop an Error concerns one note: it lands in `failed` and the loop goes on.
 */
#include "commands/export_html_commands.h"

#include "access/grants.h"
#include "access/path_policy.h"
#include "bridge/command_args.h"
#include "commands/file_commands_frame.h"
#include "core/error.h"
#include "export/export_html.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using bridge::CommandContext;
using bridge::optional_arg;
using bridge::required_arg;

Json bulk_export_html(CommandContext& ctx, const Json& args) {
  const auto paths = required_arg<std::vector<std::string>>(ctx, args, "filePaths");
  const auto export_dir = required_arg<std::string>(ctx, args, "exportDir");
  const auto grant = required_arg<std::string>(ctx, args, "targetGrant");
  const auto bodies = optional_arg<std::vector<std::string>>(ctx, args, "bodies");
  // Bodies are matched to paths by index, so a shorter list would be read past its end below. The
  // check stands before consume_grant, so a mismatch does not use up the one-use grant.
  if (bodies && bodies->size() != paths.size()) throw Error("bodies 与 filePaths 的数量不一致");
  const auto policy = file_frame::policy_of(ctx);
  const fs::path selected = path_policy::ensure_selected_directory(export_dir);
  const fs::path folder =
      path_policy::consume_grant(*policy, selected, grant, path_policy::GrantPurpose::ExportDirectory);

  std::vector<std::string> succeeded, failed;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    try {
      const fs::path note = file_frame::require_markdown_note_path(*policy, path);
      const std::string body = bodies ? (*bodies)[i] : file_frame::read_file(note, "", true);
      succeeded.push_back(exports::write_note_html_page(folder, note, body));
    } catch (const Error& e) {
      failed.push_back(path + ": " + e.what());
    }
  }
  return OrderedJson{{"succeeded", succeeded}, {"failed", failed}};
}

}  // namespace

std::vector<bridge::CommandEntry> export_html_commands() {
  return {{"bulk_export_html", bridge::CommandMode::Sync, bulk_export_html}};
}

}  // namespace quillora::commands
