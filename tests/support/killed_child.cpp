/*
 * Runs a child process up to a chosen moment, ends it and reports how it exited.
 */
#include "support/killed_child.h"

#include <csignal>
#include <thread>

namespace quillora::testing {

platform::process::ExitStatus kill_when(const platform::process::Options& options,
                                        const std::function<bool()>& reached, std::chrono::seconds limit) {
  using namespace std::chrono_literals;
  auto proc = platform::process::spawn(options);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is polled at least once, even with a limit of zero, and a child that exits early
  // ends the loop.
  while (!reached() && std::chrono::steady_clock::now() < deadline) {
    if (proc.wait_for(0ms)) break;
    std::this_thread::sleep_for(2ms);
  }
  proc.kill_group(SIGKILL);
  return proc.wait();
}

std::size_t files_below(const std::filesystem::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  // A missing folder counts as 0, since the error_code overloads stop the walk instead of
  // throwing.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) ++n;
  }
  return n;
}

}  // namespace quillora::testing
