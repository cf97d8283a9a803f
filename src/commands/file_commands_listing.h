// The listing commands: notes of a folder from the index (list_notes; with
// "limit", only that many of the first rows), notes
// found on disk merged with their index rows (list_notes_fast), and the
// sub-folders of a folder (list_subdirs). They change nothing.
//
// Walks stop kMaxWalkDepth levels below their folder, never follow links,
// skip what cannot be read and never enter the program's internal folders
// (is_internal_entry).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <vector>

#include "bridge/command.h"

namespace quillora::commands {

inline constexpr std::size_t kMaxWalkDepth = 16;

// A name of own_names::kInternalFolders (".trash", "assets",
// "_quillora_library", the sync folders, ".quillora-sync-backup").
bool is_internal_entry(const std::filesystem::path& name);

// Depth-first walk below `folder` (not the folder itself); `visit` sees every
// entry that is not internal, links included but never entered.
void walk_notes_folder(const std::filesystem::path& folder, std::size_t max_depth,
                       const std::function<void(const std::filesystem::directory_entry&)>& visit);

std::vector<bridge::CommandEntry> file_listing_commands();

}  // namespace quillora::commands
