// Converted note writing: a verified preview becomes a note of the library,
// with its images and a copy of the document in the note's resource folder,
// an attachment element at its end and a "document_import" metadata record.
//
// commit_document_import_step runs under the caller's local operation lock;
// it holds the policy's switch lock for the whole step (so the notes root
// cannot change underneath), refuses a request of another library, then
// holds the writer connection's mutex while write_converted_note runs.
//
// write_converted_note verifies the stored conversion again, derives a
// portable note name, checks or creates the save folder inside the library
// (every segment a plain folder name, made canonical before the next one is
// joined, so a link leading outside is refused), reserves the note file with
// an exclusive create, creates the resource folder (refused when it exists),
// copies the document and the images into it and saves the note through the
// notes library's import save. On failure the reserved note file and the
// resource folder go again; created save folders and the "assets" parent
// stay. The converter's Markdown never reaches the note with raw HTML in it:
// every "<" that would open a tag, comment or declaration is written as
// "&lt;", except plain image elements that point at converted images.
// Failures throw quillora::Error with the page's text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "db/database.h"
#include "db/listings.h"
#include "index/conversion_request.h"
#include "library/resource_dirs.h"

namespace quillora::path_policy {
class PathPolicy;
}

namespace quillora::document_import {

inline constexpr std::string_view kDefaultImportFolder = "文档导入";
inline constexpr std::string_view kImportMetadataKey = "document_import";
inline constexpr std::string_view kImportEngine = "markitdown";
inline constexpr std::string_view kAssetPlaceholder = "quillora-document-asset/";
inline constexpr std::size_t kMaxFolderTextBytes = 240;

inline constexpr std::string_view kConvertFirst = "请先完成转换";
inline constexpr std::string_view kTitleRequired = "请输入笔记名称";
inline constexpr std::string_view kFolderRequired = "请输入笔记库内的保存文件夹";
inline constexpr std::string_view kBadFolderName = "保存文件夹名称无效，请使用笔记库内的普通文件夹";
inline constexpr std::string_view kFolderOutside = "保存文件夹不在当前笔记库中";
inline constexpr std::string_view kNoFreeName = "无法生成不重复的笔记名称";
inline constexpr std::string_view kResourcesExist = "导入目标资源已存在，请更换笔记名称";
inline constexpr std::string_view kBadResourceFolder = "附件目录无效";
inline constexpr std::string_view kResourceFolderOutside = "附件目录不在当前笔记库中";

std::string replace_forbidden_chars(std::string_view title);

// Escapes raw HTML in converted Markdown (see above).
std::string neutralize_raw_html(std::string_view markdown);

fs::path validate_import_folder(const fs::path& library_root, std::string_view folder_text);

// The texts an import gives the faults of a note's new resource folder.
struct ResourceDirTexts {
  std::string_view invalid;      // the folder has no parent
  std::string_view outside;      // its parent resolves outside the notes root
  std::string_view exists = {};  // when set, a folder already there is refused with it first
};

// Makes the resource folder of `note`: its parents as needed, checked to
// resolve inside notes_root, then the folder itself, which must be new.
// Throws quillora::Error with the given texts or the system's.
resource_dirs::NoteResourceDir make_resource_dir(const fs::path& note, const fs::path& notes_root,
                                                 const ResourceDirTexts& texts);

db::NoteListItem write_converted_note(DocumentImportRequest& request, std::string_view title,
                                      std::string_view folder_text, db::Connection& conn);

db::NoteListItem commit_document_import_step(path_policy::PathPolicy& policy, DocumentImportRequest& request,
                                             std::string_view title, const std::optional<std::string>& folder,
                                             db::ConnectionCell& writer);

// The library check of document commands: holds the policy's switch lock
// and throws the switched-library text unless the trusted root is `root`.
std::unique_lock<std::mutex> hold_library(path_policy::PathPolicy& policy, const fs::path& root);

}  // namespace quillora::document_import
