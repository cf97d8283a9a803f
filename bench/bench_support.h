// Helpers shared by the benchmark programs: peak resident set, wall-clock
// timing, medians, the load average, shell quoting, a child command and one
// command through the dispatcher.
#pragma once

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/process.h"
#include "shell/app_state.h"
#include "shell/dispatch.h"

namespace quillora::bench {

using Clock = std::chrono::steady_clock;

// A kB field of /proc/self/status ("VmHWM:", "VmRSS:") in MiB.
inline double status_mib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  return 0;
}

// Peak resident set of this process since start or the last reset_peak().
inline double peak_mib() { return status_mib("VmHWM:"); }
inline double resident_mib() { return status_mib("VmRSS:"); }
inline long peak_rss_kib() { return static_cast<long>(status_mib("VmHWM:") * 1024.0); }

// Lowers the peak to the present resident set, so that the next peak_mib()
// belongs to what runs after this call.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Wall-clock seconds that `f` takes.
inline double seconds(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return seconds_since(start);
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The three figures of /proc/loadavg.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// `s` as one word for /bin/sh.
inline std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The exit code of the command, -1 when it did not exit.
inline int run_command(const std::vector<std::string>& argv) {
  auto child = platform::process::spawn({.argv = argv});
  return child.wait().code.value_or(-1);
}

// Dispatches one command and waits for its reply.
inline shell::Reply call_command(shell::AppState& app, const std::string& name, Json payload) {
  std::promise<shell::Reply> answer;
  auto done = answer.get_future();
  shell::dispatch_command(app, {name, std::move(payload), "main", true},
                          [&](shell::Reply r) { answer.set_value(std::move(r)); });
  return done.get();
}

}  // namespace quillora::bench
