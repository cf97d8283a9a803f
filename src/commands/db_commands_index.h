// The library index commands: the foreground scan, the background index job
// with its progress, and the knowledge index summary and rebuild.
//
// Commands that index a whole library accept dirPath only when it resolves
// (through the path policy) to exactly the trusted notes root.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "bridge/command.h"

namespace quillora::commands {

std::vector<bridge::CommandEntry> db_index_commands();

// The root text of the library dirPath names, or the policy's error text /
// `refusal` when it is not the current notes root.
std::string library_root_text(const bridge::CommandContext& ctx, const std::string& dir_path,
                              std::string_view refusal);

}  // namespace quillora::commands
