// Message texts for failures that come from below: the file system, SQLite and
// the JSON reader. One copy serves every subsystem so the texts agree.
//
// A system error reads as the system's message, a blank and "(os error N)",
// e.g. "No such file or directory (os error 2)".
#pragma once

#include <string>
#include <system_error>

namespace quillora::error_text {

std::string io_errno(int err);
std::string io(const std::error_code& ec);

}  // namespace quillora::error_text
