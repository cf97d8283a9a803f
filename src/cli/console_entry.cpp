/*
 * Converts argv, runs one verb and maps its outcome to a stream and an exit code.
 */
#include "cli/console_entry.h"

#include <cstdio>
#include <string>

#include "handover/app_data.h"
#include "cli/dispatcher.h"
#include "cli/front_door.h"

namespace quillora::cli {

using handover::launch_desktop;

namespace {

void write_line(std::FILE* stream, const std::string& text) {
  // Writing by length sends the text unformatted, so percent signs and zero bytes in a note pass
  // through unchanged.
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
}

}  // namespace

int console_main(int argc, char** argv) {
  Args args = args_from_argv(argc, argv);
  int code = 0;
  if (args.empty()) {
    launch_desktop();
  } else if (auto result = run(args)) {
    if (!result->empty()) write_line(stdout, *result);
  } else {
    write_line(stderr, kCliErrorPrefix + result.error());
    code = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}

}  // namespace quillora::cli
