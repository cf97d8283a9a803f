/*
 * Isolates the mounts of a forked child and brings the check's result back as its exit code.
 */
#include "support/private_mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillora::testing {

bool in_private_mounts(const std::function<bool()>& check, bool& passed) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    // A new namespace inherits shared propagation, so without this step mounts could still spread
    // outside.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    bool ok = false;
    try {
      ok = check();
    } catch (...) {
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 77 is reserved for a refused setup.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return false;
  passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return true;
}

}  // namespace quillora::testing
