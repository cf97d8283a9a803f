// Which paths count as a note's resources, for the commands and features that
// read or change them on the page's behalf.
//
// Both checks resolve through the path policy (the path must lie inside the
// trusted notes root) and return the canonical path; they throw
// quillora::Error with the page's text otherwise. Nothing is changed on disk.
#pragma once

#include <filesystem>
#include <string_view>

namespace quillora::path_policy {
class PathPolicy;
}

namespace quillora::resource_access {

inline constexpr std::string_view kNotAttachment = "该文件不是笔记附件资源";
inline constexpr std::string_view kBadResourcePath = "附件路径非法";
inline constexpr std::string_view kExecutableRefused =
    "出于安全原因，Quillora 不会直接执行此类附件；请在资源管理器中检查后手动操作";

// Refuses (kExecutableRefused) what the desktop opener would run: executable
// and script types by extension (ASCII case ignored), launcher files, and any
// regular file with an execute bit.
void refuse_executable_resource(const std::filesystem::path& path);

// An existing entry inside the notes root that lies inside the resource
// folder of a note beside it (<dir>/assets/<folder>/..., where <dir> holds a
// note whose resource folder is <folder>). Canonical; kNotAttachment else.
std::filesystem::path require_attachment_resource(const path_policy::PathPolicy& policy,
                                                  const std::filesystem::path& path);
// A reference from `note` resolved to an existing entry of that note's own
// resource folder. Relative references are taken below the note's folder
// (".." refused); absolute ones by their file name alone. Canonical.
std::filesystem::path require_note_resource(const path_policy::PathPolicy& policy,
                                            const std::filesystem::path& note, std::string_view reference);

}  // namespace quillora::resource_access
