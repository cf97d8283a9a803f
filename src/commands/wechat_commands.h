// The chat-import commands: preview a picked chat archive, cancel a
// preview, and commit it as a note.
#pragma once

#include <vector>

#include "shell/command_table.h"

namespace quillora::commands {

std::vector<shell::CommandEntry> wechat_commands();

}  // namespace quillora::commands
