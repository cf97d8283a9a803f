// Document sources: how the page names a document to convert, how that name
// becomes a verified file, which formats are accepted, and how a conversion
// request is prepared from the file.
//
// A DocumentSource is either a file the user picked (with its one-use grant,
// used up by the first resolution whatever its outcome) or an attachment of
// a note (a Markdown note inside the trusted root and one of its own
// resources, whose canonical path has an "assets" component).
//
// prepare_source checks the format and the size (1 byte to 40 MiB, a regular
// file, links followed), creates <work root>/<fresh UUID>, copies the file
// into it as "source.<format>" through a reader capped one byte above the
// limit, flushes the copy and hashes it. A failure removes the folder it
// created; the user's file is only read. Every failure throws
// quillora::Error with the page's text or the system's.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "access/grants.h"
#include "core/json.h"
#include "index/conversion_request.h"

namespace quillora::path_policy {
class PathPolicy;
}

namespace quillora::document_import {

inline constexpr std::string_view kNotNoteAttachment = "该文件不是笔记附件";
inline constexpr std::string_view kUnsupportedFormat = "仅支持 DOCX、PPTX、XLSX 和 PDF 文件";
inline constexpr std::string_view kEmptyOrTooLarge = "文档为空或超过 40 MB，请拆分后导入";
inline constexpr std::string_view kGrewTooLarge = "文档超过 40 MB";

struct ExternalSource {
  path_policy::GrantedPath file;
};
struct AttachmentSource {
  std::string note_path;
  std::string resource_path;
};
using DocumentSource = std::variant<ExternalSource, AttachmentSource>;

// {"kind": "external", "file": {path, grant}} or
// {"kind": "attachment", "notePath", "resourcePath"}; throws json::ParseError.
void from_json(const Json& json, DocumentSource& source);

fs::path resolve_source(const DocumentSource& source, path_policy::PathPolicy& policy);

// "docx", "pptx", "xlsx" or "pdf" from the lower-cased extension.
std::string check_format(const fs::path& path);

SharedRequest prepare_source(const fs::path& library_root, const fs::path& work_root,
                             const fs::path& source);

// The copy-and-hash step of prepare_source into an existing working folder.
SharedRequest copy_source(const std::string& format, const fs::path& library_root,
                          const fs::path& source, const fs::path& working_folder);

}  // namespace quillora::document_import
