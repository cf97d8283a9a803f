// The index watcher command: start_index_watcher for the current notes root.
#pragma once

#include <vector>

#include "shell/command_table.h"

namespace quillora::commands {

std::vector<shell::CommandEntry> index_watcher_commands();

}  // namespace quillora::commands
