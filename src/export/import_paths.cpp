/*
 * Rebuilds an outside path as one below the notes folder and decides by extension which outside
 * files may come in. The text is cut at both separators, judged part by part and joined again from
 * cleaned parts. import_target_path builds on that result, sets the extension and picks a free
 * name. Refusals come back as text for the caller's failure row.
 */
#include "export/import_paths.h"

#include <array>
#include <vector>

#include "access/resource_access.h"
#include "core/error.h"
#include "core/text.h"
#include "library/resource_dirs.h"

namespace quillora::exports {

namespace fs = std::filesystem;

namespace {

// Compared with the result of lower_extension, so entries must be lower case and without the dot.
constexpr std::array kAttachmentExtensions = {"png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "pdf",
                                              "doc", "docx", "xls", "xlsx", "ppt", "pptx", "csv", "json",
                                              "mp3", "wav", "m4a", "ogg", "mp4", "webm", "mov"};

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The extension of the last component, lower-cased; "" for ".png" or "Readme".
std::string lower_extension(std::string_view text) {
  // The dot is looked for in the last component only, so "v1.2/readme" has no extension, and
  // "a\b.PNG" gives "png".
  const std::size_t sep = text.find_last_of("/\\");
  const std::string_view name = sep == std::string_view::npos ? text : text.substr(sep + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return text::ascii_lower(name.substr(dot + 1));
}

// sanitize_resource_stem, with white space and dots trimmed in any mix
// (" . hidden . " gives "hidden").
std::string clean_component(std::string_view part) {
  std::string name = resource_dirs::sanitize_resource_stem(part);
  // Trimming dots can bare white space and the other way round, so the rounds go on until nothing
  // changes: ". hidden ." gives " hidden ", then "hidden". Each changing round shortens the name,
  // so the loop ends.
  for (;;) {
    std::string trimmed = text::trim_white_space(name);
    const std::size_t b = trimmed.find_first_not_of('.');
    trimmed = b == std::string::npos ? std::string() : trimmed.substr(b, trimmed.find_last_not_of('.') - b + 1);
    if (trimmed == name) break;
    name = std::move(trimmed);
  }
  return name.empty() ? std::string("attachment") : name;
}

}  // namespace

std::expected<fs::path, std::string> normalize_import_rel_path(const fs::path& rel) {
  const std::string& text = rel.native();
  const auto unsafe = [] { return std::unexpected(std::string(kImportPathUnsafe)); };
  if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') return unsafe();
  if (!text.empty() && is_separator(text[0])) return unsafe();  // root, share or device
  fs::path clean;
  std::size_t start = 0;
  // An end equal to the size still gives one last, empty part, which is dropped: "a//./b.md"
  // becomes "a/b.md".
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    const std::string_view part(text.data() + start, end - start);
    // Tested before cleaning, which would trim the dots away and hide the climb. Even "a/../b.md",
    // which stays inside, is refused.
    if (part == "..") return unsafe();
    if (!part.empty() && part != ".") clean /= clean_component(part);
    start = end + 1;
  }
  if (clean.empty()) return std::unexpected(std::string(kImportPathEmpty));
  return clean;
}

std::expected<fs::path, std::string> import_target_path(const fs::path& folder, const fs::path& rel) {
  auto clean = normalize_import_rel_path(rel);
  if (!clean) return std::unexpected(clean.error());
  // Replaces what follows the last dot, so "page.html" becomes "page.md" and "v1.2" becomes
  // "v1.md". A caller with a free title must append ".md" itself to keep such an ending.
  fs::path target = (folder / *clean).replace_extension("md");
  if (!target.has_parent_path()) return std::unexpected(std::string(kImportTargetInvalid));
  const std::string name = target.filename().native();
  if (name.empty() || !text::is_valid_utf8(name)) return std::unexpected(std::string(kImportTargetNameInvalid));
  // The name is free only at this moment, as nothing is created to hold it.
  return resource_dirs::unique_resource_path(target.parent_path(), name);
}

bool is_note_file_extension(const fs::path& path) {
  const std::string ext = lower_extension(path.native());
  return ext == "md" || ext == "markdown" || ext == "txt" || ext == "htm" || ext == "html";
}

bool is_importable_attachment(const fs::path& path) {
  try {
    // The refusal comes as an exception, which is turned into a plain false here.
    resource_access::refuse_executable_resource(path);
  } catch (const Error&) {
    return false;
  }
  const std::string ext = lower_extension(path.native());
  for (std::string_view allowed : kAttachmentExtensions)
    if (ext == allowed) return true;
  return false;
}

std::string attachment_save_error(const std::error_code& ec) { return "保存附件失败: " + ec.message(); }
std::string attachment_write_error(const std::error_code& ec) { return "写入附件失败: " + ec.message(); }
std::string zip_verify_error(std::string_view text) { return "ZIP 文件校验失败：" + std::string(text); }

}  // namespace quillora::exports
