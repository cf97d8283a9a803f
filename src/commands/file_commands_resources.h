// The private resource folder of a note: <note folder>/assets/<stem>-<hash>,
// and the rules that clean resource names, pick free names and decide which
// paths count as a note's resources.
//
// note_resource_dir only computes; it reads, writes and creates nothing. The
// stem is the note's cleaned file stem (at most 60 characters, "note" when
// nothing usable is left); the hash is the low 32 bits of FNV-1a over the
// note's canonical path text, as 8 lower-case hex digits.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command_table.h"

namespace quillora::path_policy {
class PathPolicy;
}

namespace quillora::commands {

struct NoteResourceDir {
  std::filesystem::path dir;  // note folder / "assets" / folder name
  std::string rel;            // "assets/" + folder name
};

inline constexpr std::size_t kResourceStemMaxChars = 60;
inline constexpr std::string_view kNoParentMessage = "无法获取笔记父目录";

// Error: the text "无法获取笔记父目录" for a path without parent folder.
std::expected<NoteResourceDir, std::string> note_resource_dir(const std::filesystem::path& note,
                                                              std::string_view canonical_text);

// note_resource_dir of a note path, hashed over its canonical text.
NoteResourceDir resource_dir_of(const std::filesystem::path& note);

// Control and forbidden characters become "_", then white space and full
// stops are trimmed from both ends; "attachment" when nothing is left.
std::string sanitize_resource_stem(std::string_view name);
// `folder`/name under the portable naming rules, with " (n)" from 2 on
// until nothing exists there.
std::filesystem::path unique_resource_path(const std::filesystem::path& folder, std::string_view name);

inline constexpr std::string_view kNotAttachment = "该文件不是笔记附件资源";
inline constexpr std::string_view kBadResourcePath = "附件路径非法";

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

inline constexpr std::string_view kExecutableRefused =
    "出于安全原因，Quillora 不会直接执行此类附件；请在资源管理器中检查后手动操作";
// Refuses (kExecutableRefused) what the desktop opener would run: executable
// and script types by extension (ASCII case ignored), launcher files, and any
// regular file with an execute bit.
void refuse_executable_resource(const std::filesystem::path& path);
// Shows the file selected in the file manager, or opens the folder.
void reveal_path_in_explorer(const std::filesystem::path& path);

// The resource access commands: get_note_resource_path,
// read_note_resource_base64, read_note_resource_text, open_note_resource,
// reveal_note_resource, reveal_in_explorer, save_note_resource_as,
// rename_note_resource (all Sync).
std::vector<shell::CommandEntry> file_resource_commands();

}  // namespace quillora::commands
