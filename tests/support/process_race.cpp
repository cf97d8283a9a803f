/*
 * Uses one pipe as the starting gate for forked children and gathers their exit codes.
 */
#include "support/process_race.h"

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace quillora::testing {

bool run_racing_processes(int n, const std::function<void(int)>& body) {
  int gate[2];
  if (::pipe(gate) != 0) return false;
  std::vector<pid_t> children;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) break;
    // The child must close its own write end, or its read would never see end of file.
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)::read(gate[0], &c, 1);  // returns when the parent closes the pipe
      int rc = 0;
      try {
        body(i);
      } catch (...) {
        rc = 1;
      }
      ::_exit(rc);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  bool ok = static_cast<int>(children.size()) == n;
  for (pid_t pid : children) {
    int status = 0;
    // ok stands last so that waitpid still runs after an earlier child has failed.
    ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

}  // namespace quillora::testing
