// ChildProcess: runs a function in a forked child, for tests that end a
// process abruptly (SIGKILL) in the middle of its work. The child calls only
// what the function calls and leaves with _exit, so no destructor of the
// parent's objects runs twice. The destructor kills and reaps a child that
// is still running, so no test leaves one behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace quillora::testing {

class ChildProcess {
 public:
  explicit ChildProcess(const std::function<void()>& body);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // SIGKILL and reap; returns the wait status.
  int kill_now();
  // Waits at most `timeout`; true when the child exited by itself with 0.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace quillora::testing
