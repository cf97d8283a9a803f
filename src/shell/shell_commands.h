// The shell's own commands about start-up: get_startup_status (Sync) and
// run_database_maintenance (Async).
#pragma once

#include <vector>

#include "bridge/command.h"

namespace quillora::shell {

std::vector<bridge::CommandEntry> shell_commands();

}  // namespace quillora::shell
