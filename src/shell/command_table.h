// The program's command table: every command group joined into one table.
#pragma once

#include <memory>

#include "bridge/command.h"

namespace quillora::shell {

std::shared_ptr<const bridge::CommandTable> program_command_table();

}  // namespace quillora::shell
