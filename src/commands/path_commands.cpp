#include "commands/path_commands.h"

namespace quillora::commands {

std::vector<shell::CommandEntry> path_commands() { return {}; }

}  // namespace quillora::commands
