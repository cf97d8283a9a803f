/*
 * Stores a page for publication as a folder of its own in the publish queue. The command finds the
 * data folder and calls write_publish_bundle, which derives the folder name from the title and the
 * current time, creates the folder and writes index.html and then meta.json into it. A step that
 * fails throws an Error led by the name of that step.
 */
#include "commands/file_commands_bundle.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>

#include "commands/file_commands_frame.h"
#include "commands/note_paths.h"
#include "core/error.h"
#include "core/text.h"
#include "core/time.h"
#include "platform/dirs.h"
#include "shell/command_args.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using shell::CommandContext;
using shell::CommandEntry;
using shell::CommandMode;

bool is_kept(char32_t c) {
  return c == U' ' || c == U'-' || c == U'_' || c == U'.' || text::is_alphanumeric(c);
}

void strip_trailing(std::string& s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
}

void write_whole(const fs::path& file, std::string_view bytes, std::string_view step) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw Error(std::string(step) + ": " + std::error_code(errno, std::generic_category()).message());
}

Json export_publish_bundle(CommandContext& ctx, const Json& args) {
  const auto html = shell::required_arg<std::string>(ctx, args, "html");
  const auto title = shell::required_arg<std::string>(ctx, args, "title");
  const auto source = shell::optional_arg<std::string>(ctx, args, "sourceNotePath").value_or("");
  fs::path data_dir;
  // Whatever standard exception the lookup throws is turned into an Error with a text for the
  // user.
  try {
    data_dir = platform::dirs::desktop_data_dir();
  } catch (const std::exception& e) {
    throw Error(std::string("获取数据目录失败: ") + e.what());
  }
  return path_to_text(write_publish_bundle(data_dir, html, title, source));
}

}  // namespace

std::string export_folder_stem(std::string_view title) {
  std::u32string chars = text::to_u32(title);
  // Dropped characters become blanks instead of vanishing, so "a/b" gives "a b" and a path
  // separator cannot reach the folder name.
  for (auto& c : chars)
    if (!is_kept(c)) c = U' ';
  std::string s = text::trim_white_space(text::to_utf8(chars));
  strip_trailing(s, '.');
  s = text::first_chars(s, kExportStemChars);
  // The cut can expose a new dot or blank at the end, hence the second round. 39 letters followed
  // by ". x" are 42 characters; cut to 40 they end in the dot, which is removed here.
  strip_trailing(s, '.');
  s = text::trim_white_space(s);
  return s.empty() ? "note" : s;
}

fs::path write_publish_bundle(const fs::path& data_dir, std::string_view html, std::string_view title,
                              std::string_view source_note_path) {
  const fs::path queue = data_dir / kPublishQueue;
  std::error_code ec;
  fs::create_directories(queue, ec);
  if (ec) throw Error("创建发布队列目录失败: " + ec.message());
  const std::string base = export_folder_stem(title) + "-" + time::file_stamp(std::chrono::system_clock::now());
  fs::path folder = queue / base;
  for (unsigned n = 2; file_frame::exists_no_follow(folder); ++n) folder = queue / fmt::format("{}-{}", base, n);
  // create_directory returns false without an error when the folder already exists. Treating that
  // as a failure keeps two bundles from sharing a folder if the name was taken after the loop.
  if (!fs::create_directory(folder, ec) || ec)
    throw Error("创建发布包目录失败: " + (ec ? ec.message() : std::string("File exists")));
  write_whole(folder / "index.html", html, "写入发布包失败");
  const Json meta = {{"exportedAt", time::rfc3339_local(std::chrono::system_clock::now())},
                     {"sourceNotePath", source_note_path},
                     {"title", title}};
  write_whole(folder / "meta.json", meta.dump(2), "写入发布元信息失败");
  return folder;
}

std::vector<CommandEntry> file_bundle_commands() {
  return {{"export_publish_bundle", CommandMode::Async, export_publish_bundle}};
}

}  // namespace quillora::commands
