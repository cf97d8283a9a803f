// The index watcher command: start_index_watcher for the current notes root.
#pragma once

#include <vector>

#include "bridge/command.h"

namespace quillora::commands {

std::vector<bridge::CommandEntry> index_watcher_commands();

}  // namespace quillora::commands
