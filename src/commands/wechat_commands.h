// The chat-import commands (preview a picked archive or a share-inbox item,
// cancel a preview, commit it as a note), the share-target status, and the
// collection-server commands (pairing, status, pull, acknowledge, unbind,
// attachment download).
#pragma once

#include <vector>

#include "bridge/command.h"

namespace quillora::commands {

std::vector<bridge::CommandEntry> wechat_commands();

}  // namespace quillora::commands
