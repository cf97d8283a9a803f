// The chat-import commands (preview a picked archive or a share-inbox item,
// cancel a preview, commit it as a note), the share-target status, and the
// collection-server commands (pairing, status, pull, acknowledge, unbind,
// attachment download).
#pragma once

#include <vector>

#include "shell/command_table.h"

namespace quillora::commands {

std::vector<shell::CommandEntry> wechat_commands();

}  // namespace quillora::commands
