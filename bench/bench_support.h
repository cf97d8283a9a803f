// Small helpers the benchmark programs share: the load average, the peak
// resident set, a child command and a stopwatch.
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"

namespace quillora::bench {

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

inline long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

// The exit code of the command, -1 when it did not exit.
inline int run_command(const std::vector<std::string>& argv) {
  auto child = platform::process::spawn({.argv = argv});
  return child.wait().code.value_or(-1);
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace quillora::bench
