#include "commands/support_commands.h"

namespace quillora::commands {

std::vector<shell::CommandEntry> support_commands() { return {}; }

}  // namespace quillora::commands
