// grant_android_selected_files: the files a host's picker placed in a task
// folder "quillora-exports/<token>" with their manifest "selected-files.json"
// become one-use picked-file grants, in manifest order. Every entry is
// checked before any grant is made: a plain relative path named once, a
// regular file (not a link) inside the task folder, its size as declared,
// 100 MiB each and 200 MiB in all. Nothing on disk is written or moved.
#pragma once

#include <filesystem>
#include <vector>

#include "access/grants.h"
#include "bridge/command.h"

namespace quillora::commands {

inline constexpr std::uint64_t kMaxManifestBytes = 32'768;
inline constexpr std::size_t kMaxSelectedFiles = 20;
inline constexpr std::uint64_t kMaxSelectedFileBytes = 100ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxSelectedTotalBytes = 200ull * 1024 * 1024;

std::vector<path_policy::GrantedPath> read_selected_files(const std::filesystem::path& task,
                                                          path_policy::PathPolicy& policy);

std::vector<bridge::CommandEntry> selected_files_commands();

}  // namespace quillora::commands
