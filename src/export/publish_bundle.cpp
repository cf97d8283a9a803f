/*
 * Stores one exported page as a folder of its own in the queue. The title, reduced to characters
 * fit for a folder name, and the local time form the name, and a counter settles clashes. The page
 * is written before its metadata, so a failure between the two leaves a folder without meta.json.
 * Failed steps are thrown as an Error that joins a prefix for the step with the system's reason.
 */
#include "export/publish_bundle.h"

#include <chrono>
#include <ctime>
#include <system_error>

#include "core/error.h"
#include "core/json.h"
#include "core/path_text.h"
#include "core/text.h"
#include "core/time.h"
#include "platform/dirs.h"
#include "platform/durable_file.h"

namespace quillora::exports {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kQueueFailed = "创建发布队列目录失败: ";
constexpr std::string_view kBundleFailed = "创建发布包目录失败: ";
constexpr std::string_view kPageFailed = "写入发布包失败: ";
constexpr std::string_view kMetaFailed = "写入发布元信息失败: ";
constexpr std::string_view kFallbackStem = "note";

// Whole seconds, so two bundles of one title made within a second share a base name and need the
// counter.
std::string local_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &local);
  return buffer;
}

std::u32string trim_dots_end(std::u32string s) {
  while (!s.empty() && s.back() == U'.') s.pop_back();
  return s;
}

std::u32string trim_space_end(std::u32string s) {
  while (!s.empty() && text::is_white_space(s.back())) s.pop_back();
  return s;
}

void write_file(const fs::path& path, std::string_view bytes, std::string_view prefix) {
  try {
    platform::durable_file::publish_file(path, bytes, {.mode = 0644});
  } catch (const platform::durable_file::FileError& e) {
    // The code is read as an errno value, which the generic category turns into text.
    throw Error(std::string(prefix) + std::error_code(e.code(), std::generic_category()).message());
  }
}

}  // namespace

std::string export_folder_stem(std::string_view title) {
  std::u32string chars = text::to_u32(title);
  // Replaced one for one, so "a/b" becomes "a b" and no path separator reaches the folder name.
  for (char32_t& c : chars)
    if (!text::is_alphanumeric(c) && c != U' ' && c != U'-' && c != U'_' && c != U'.') c = U' ';
  std::u32string stem = text::to_u32(text::trim_white_space(text::to_utf8(chars)));
  stem = trim_dots_end(std::move(stem));
  // Counts code points, so no character is cut in two. The cut can expose a blank or dot, hence
  // the second trim: 39 letters, a blank and more text end up as the 39 letters.
  if (stem.size() > kExportStemMaxChars) stem.resize(kExportStemMaxChars);
  stem = trim_space_end(trim_dots_end(std::move(stem)));
  return stem.empty() ? std::string(kFallbackStem) : text::to_utf8(stem);
}

fs::path write_publish_bundle(const fs::path& queue, std::string_view html, std::string_view title,
                              const std::optional<std::string>& source_note_path) {
  std::error_code ec;
  fs::create_directories(queue, ec);
  if (ec) throw Error(std::string(kQueueFailed) + ec.message());
  const std::string base = export_folder_stem(title) + "-" + local_stamp();
  fs::path bundle = queue / base;
  // Tries base, base-2, base-3 and so on until the lookup fails. symlink_status does not follow
  // links, so a dangling link also counts as taken.
  for (unsigned n = 2;; ++n) {
    std::error_code probe;
    (void)fs::symlink_status(bundle, probe);
    if (probe) break;
    bundle = queue / (base + "-" + std::to_string(n));
  }
  // create_directory reports an existing folder as success: refuse to reuse one.
  if (!fs::create_directory(bundle, ec) || ec)
    throw Error(std::string(kBundleFailed) + (ec ? ec.message() : std::make_error_code(std::errc::file_exists).message()));
  write_file(bundle / "index.html", html, kPageFailed);
  OrderedJson meta = OrderedJson::object();
  meta["exportedAt"] = quillora::time::rfc3339_local(std::chrono::system_clock::now());
  // A bundle without a source note gets an empty string, so the key is there in both cases.
  meta["sourceNotePath"] = source_note_path.value_or("");
  meta["title"] = std::string(title);
  // With `replace`, invalid UTF-8 in the title becomes U+FFFD instead of making dump throw.
  write_file(bundle / "meta.json", meta.dump(2, ' ', false, OrderedJson::error_handler_t::replace), kMetaFailed);
  return bundle;
}

}  // namespace quillora::exports
