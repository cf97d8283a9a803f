/*
 * Starts programs with posix_spawn and tracks each one through a Child until it is reaped. spawn
 * makes the new process the leader of its own group, so the pid doubles as the group id that
 * kill_group signals. The waiting methods store the result in status_, and once that is set no
 * more signals or waits are issued, because the system may reuse the pid. The destructor and move
 * assignment kill and reap a process that is still unreaped.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/error.h"
#include "core/error_text.h"

namespace quillora::platform::process {
namespace {

// Limits how long a stop request can go unnoticed in wait_for, since the poll there does not wake
// for it.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

ExitStatus decode(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct Attributes {
  posix_spawnattr_t attr;
  Attributes() { posix_spawnattr_init(&attr); }
  ~Attributes() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

Child::~Child() {
  if (pid_ > 0 && !status_) {
    // The kill comes first, or the blocking wait could last as long as the process does.
    kill_group(SIGKILL);
    wait();
  }
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), end_group_on_exit_(other.end_group_on_exit_), status_(other.status_) {
  // With pid_ at -1 the source's destructor neither kills nor waits for the process that moved
  // here.
  other.pid_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !status_) {
      kill_group(SIGKILL);
      wait();
    }
    pid_ = other.pid_;
    end_group_on_exit_ = other.end_group_on_exit_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

// The child has ended but is not reaped yet: its process group id cannot be
// reused, so the rest of the group can be killed safely.
void Child::end_group_if_exited(bool blocking) {
  if (!end_group_on_exit_ || status_ || pid_ <= 0) return;
  siginfo_t info{};
  int rc = 0;
  do {
    // WNOWAIT leaves the ended child unreaped for the waitpid that follows. With WNOHANG and a
    // child still running, waitid succeeds but si_pid stays 0, so no signal is sent.
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (blocking ? 0 : WNOHANG));
  } while (rc < 0 && errno == EINTR);
  if (rc == 0 && info.si_pid == pid_) ::kill(-pid_, SIGKILL);
}

std::optional<ExitStatus> Child::try_reap() {
  if (status_ || pid_ <= 0) return status_;
  end_group_if_exited(false);
  int raw = 0;
  const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) status_ = decode(raw);
  // The real result is lost, so the status has neither code nor signal, and success() is false for
  // it.
  if (r < 0 && errno == ECHILD) status_ = ExitStatus{};  // reaped elsewhere
  return status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  for (;;) {
    // Tried before the deadline is checked, so a zero time-out still collects a child that has
    // already ended.
    if (auto s = try_reap()) {
      if (pidfd >= 0) ::close(pidfd);
      return s;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || stop.stop_requested()) break;
    const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, kPollSlice);
    // Rounded up: with 0.4 ms left a plain cast would give 0, and the loop would spin until the
    // deadline.
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    // A pidfd becomes readable when the process ends, which wakes the poll at once. Without one,
    // the loop looks again at least every 10 ms or so.
    if (pidfd >= 0) {
      pollfd pfd{pidfd, POLLIN, 0};
      ::poll(&pfd, 1, ms);
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(ms),
                                                                      std::chrono::milliseconds(10)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return std::nullopt;
}

ExitStatus Child::wait() {
  end_group_if_exited(true);
  while (!status_ && pid_ > 0) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, 0);
    if (r == pid_) status_ = decode(raw);
    if (r < 0 && errno != EINTR) status_ = ExitStatus{};
  }
  return status_.value_or(ExitStatus{});
}

void Child::kill_group(int signal_number) {
  if (pid_ > 0 && !status_) ::kill(-pid_, signal_number);
}

Child spawn(const Options& options) {
  if (options.argv.empty()) throw Error("no program to start");
  std::vector<std::string> env_text;
  for (auto name : kPassedVariables) {
    const std::string n(name);
    bool overridden = false;
    // A caller's value replaces the inherited one: with LANG=C in extra_env, LANG appears once in
    // the result, as LANG=C.
    for (const auto& [k, v] : options.extra_env) overridden = overridden || k == n;
    if (overridden) continue;
    if (const char* v = std::getenv(n.c_str())) env_text.push_back(n + "=" + v);
  }
  for (const auto& [k, v] : options.extra_env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only after env_text is complete; a later push_back could move the strings
  // and leave them dangling. The same holds for args below.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  FileActions fa;
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&fa.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (options.working_dir) {
    posix_spawn_file_actions_addchdir_np(&fa.actions, options.working_dir->c_str());
  }
  Attributes at;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals and the blocked mask survive exec, so both are reset; otherwise the program
  // could start deaf to SIGTERM.
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&at.attr, &none);
  posix_spawnattr_setsigdefault(&at.attr, &defaults);
  posix_spawnattr_setpgroup(&at.attr, 0);
  // Each attribute set above takes effect only if its flag is named here.
  posix_spawnattr_setflags(&at.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                         POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_USEVFORK);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa.actions, &at.attr, argv.data(), envp.data());
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) throw Error(error_text::io_errno(rc));
  return Child(pid, options.end_group_on_exit);
}

}  // namespace quillora::platform::process
