// Import path safety: which outside files are notes or attachments, how an
// outside relative path (a ZIP entry name, a file below a picked folder)
// becomes a safe path inside the notes folder, and the free target of a new
// note.
//
// normalize_import_rel_path reads the text as an outside system writes it:
// both "/" and "\" separate, so "a\..\b.md" climbs like "a/../b.md"; a drive
// prefix ("C:"), a leading "//" (share or device) or a single leading
// separator (root) and any ".." refuse the whole path. Every other component
// is cleaned with sanitize_resource_stem. Only import_target_path looks at
// the file system (for a free name); nothing here creates anything.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quillora::exports {

inline constexpr std::string_view kImportPathUnsafe = "导入路径不安全";
inline constexpr std::string_view kImportPathEmpty = "导入路径为空";
inline constexpr std::string_view kImportTargetInvalid = "导入目标路径无效";
inline constexpr std::string_view kImportTargetNameInvalid = "导入目标文件名无效";

std::expected<std::filesystem::path, std::string> normalize_import_rel_path(const std::filesystem::path& rel);
std::expected<std::filesystem::path, std::string> import_target_path(const std::filesystem::path& folder,
                                                                     const std::filesystem::path& rel);
// md, markdown, txt, htm, html (ASCII case-insensitive) of the last component.
bool is_note_file_extension(const std::filesystem::path& path);
// One of the 23 attachment types and not refused as executable.
bool is_importable_attachment(const std::filesystem::path& path);

std::string attachment_save_error(const std::error_code& ec);   // "保存附件失败: …"
std::string attachment_write_error(const std::error_code& ec);  // "写入附件失败: …"
std::string zip_verify_error(std::string_view text);            // "ZIP 文件校验失败：…"

}  // namespace quillora::exports
