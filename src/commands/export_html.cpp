/*
 * Exports Markdown notes as standalone HTML pages into a chosen folder. The command checks the
 * folder and consumes its grant once, then takes the notes one by one: read, wrap in a page, pick
 * a free file name, write. A note that fails is listed with its reason and the rest continue. The
 * Markdown is not rendered; its source text appears escaped in a preformatted block.
 */
#include "commands/export_html.h"

#include <fmt/format.h>

#include "access/grants.h"
#include "access/path_policy.h"
#include "commands/file_commands_frame.h"
#include "core/error.h"
#include "core/text.h"
#include "shell/command_args.h"

namespace quillora::commands {

namespace fs = std::filesystem;
using shell::CommandContext;
using shell::CommandEntry;
using shell::CommandMode;
using shell::required_arg;

namespace {

// The pre-wrap rule keeps a note's own line breaks yet folds long lines. The style reaches the
// page as a format argument, so its braces need no doubling.
constexpr std::string_view kReadingStyle =
    "body{margin:0 auto;max-width:46rem;padding:2rem 1.25rem;font:16px/1.75 system-ui,sans-serif;color:#1f2328}"
    "h1{font-size:1.6rem;margin:0 0 1.25rem}"
    "pre{white-space:pre-wrap;overflow-wrap:anywhere;font:inherit;margin:0}";

std::string page_stem(const fs::path& note) {
  // For work/plan.md this gives plan. A stem that is not valid UTF-8 becomes note, since it also
  // goes into a page that declares itself UTF-8.
  const std::string stem = note.stem().native();
  return stem.empty() || !text::is_valid_utf8(stem) ? std::string("note") : stem;
}

Json bulk_export_html(CommandContext& ctx, const Json& args) {
  const auto paths = required_arg<std::vector<std::string>>(ctx, args, "filePaths");
  const auto export_dir = required_arg<std::string>(ctx, args, "exportDir");
  const auto grant = required_arg<std::string>(ctx, args, "targetGrant");
  const auto policy = file_frame::policy_of(ctx);
  const fs::path folder = path_policy::ensure_selected_directory(export_dir);
  // Stands before the loop because one grant covers the whole batch. A refusal here or above fails
  // the command before anything is written.
  path_policy::consume_grant(*policy, folder, grant, path_policy::GrantPurpose::ExportDirectory);

  std::vector<std::string> succeeded, failed;
  for (const auto& path : paths) {
    try {
      const fs::path note = file_frame::require_markdown_note_path(*policy, path);
      const std::string markdown = file_frame::read_file(note, "读取笔记失败", true);
      // The name is chosen just before each write, so earlier pages of the batch count as taken:
      // a/plan.md and b/plan.md become plan.html and plan (2).html.
      file_frame::write_new_file(export_page_path(folder, note), note_html_page(page_stem(note), markdown),
                                 "写入 HTML 失败");
      succeeded.push_back(path);
    } catch (const Error& e) {
      failed.push_back(path + ": " + e.what());
    }
  }
  return OrderedJson{{"succeeded", succeeded}, {"failed", failed}};
}

}  // namespace

std::string note_html_page(const std::string& title, const std::string& markdown) {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>{0}</title>\n<style>{1}</style>\n</head>\n<body>\n<h1>{0}</h1>\n<pre>{2}</pre>\n</body>\n</html>\n",
      text::escape_html(title), kReadingStyle, text::escape_html(markdown));
}

fs::path export_page_path(const fs::path& folder, const fs::path& note) {
  const std::string stem = page_stem(note);
  fs::path candidate = folder / (stem + ".html");
  // Numbering starts at 2 because the plain name counts as the first, and the loop stops at the
  // first free name.
  for (unsigned n = 2; file_frame::exists_no_follow(candidate); ++n) {
    candidate = folder / fmt::format("{} ({}).html", stem, n);
  }
  return candidate;
}

std::vector<CommandEntry> export_html_commands() {
  return {{"bulk_export_html", CommandMode::Sync, bulk_export_html}};
}

}  // namespace quillora::commands
