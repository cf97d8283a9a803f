// The note resource commands, and the opener's refusal of executable types.
// Resource folders are library/resource_dirs; which paths count as a note's
// resources is access/resource_access.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "bridge/command.h"

namespace quillora::commands {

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
std::vector<bridge::CommandEntry> file_resource_commands();

}  // namespace quillora::commands
