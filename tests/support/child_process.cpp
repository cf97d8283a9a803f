/*
 * Forks a child to run a function and records in one flag whether its exit status was collected,
 * so kill_now, wait_for and the destructor reap it once between them.
 */
#include "support/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace quillora::testing {

ChildProcess::ChildProcess(const std::function<void()>& body) {
  pid_ = ::fork();
  if (pid_ == 0) {
    int code = 0;
    try {
      body();
    } catch (...) {
      // The exception must not unwind into the copied parent stack; wait_for reports exit code 1
      // as false.
      code = 1;
    }
    ::_exit(code);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) kill_now();
}

int ChildProcess::kill_now() {
  int status = 0;
  // After a reap the pid may belong to another process, so nothing is signalled and 0 comes back.
  if (pid_ <= 0 || reaped_) return status;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
  return status;
}

bool ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace quillora::testing
