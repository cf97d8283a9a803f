// The note resource commands. Resource folders are library/resource_dirs;
// which paths count as a note's resources, and which files the opener refuses
// to run, is access/resource_access.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "access/resource_access.h"
#include "bridge/command.h"

namespace quillora::commands {

using resource_access::kExecutableRefused;
using resource_access::refuse_executable_resource;
// Shows the file selected in the file manager, or opens the folder.
void reveal_path_in_explorer(const std::filesystem::path& path);

// The resource access commands: get_note_resource_path,
// read_note_resource_base64, read_note_resource_text, open_note_resource,
// reveal_note_resource, reveal_in_explorer, save_note_resource_as,
// rename_note_resource (all Sync).
std::vector<bridge::CommandEntry> file_resource_commands();

}  // namespace quillora::commands
