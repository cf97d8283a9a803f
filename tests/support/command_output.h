// command_output: what a shell command (a constant of the test or bench)
// prints on its standard output, read to its end; empty when it cannot start.
#pragma once

#include <string>

namespace quillora::testing {

std::string command_output(const std::string& command);

}  // namespace quillora::testing
