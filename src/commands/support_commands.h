// fetch_support_config (Async) and open_external_url (Sync).
#pragma once

#include <vector>

#include "shell/command_table.h"

namespace quillora::commands {

std::vector<shell::CommandEntry> support_commands();

}  // namespace quillora::commands
