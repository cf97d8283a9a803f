// The console program's entry: no arguments start the desktop program;
// anything else runs one verb through cli::run. The result goes to standard
// output (with one line feed, nothing for an empty result), a failure to
// standard error as "Quillora CLI error: " and the message; exit code 0 or 1.
#pragma once

namespace quillora::cli {

inline constexpr const char* kCliErrorPrefix = "Quillora CLI error: ";

int console_main(int argc, char** argv);

}  // namespace quillora::cli
