/*
 * Runs a command through the shell and collects its standard output as raw bytes, ignoring the
 * exit status that pclose reports.
 */
#include "support/command_output.h"

#include <array>
#include <cstdio>

namespace quillora::testing {

std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

}  // namespace quillora::testing
