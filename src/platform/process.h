// Child processes: started with posix_spawn from an argument vector (never a
// shell), with standard input, output and error on /dev/null, in a process
// group of their own, and with a minimal environment: only the variables in
// kPassedVariables that are set here, plus the ones the caller adds.
//
// spawn throws quillora::Error with the system's text when the program cannot
// be started. A Child that is destroyed while its process still runs kills the
// whole group and reaps it, so no process outlives its owner unnoticed.
// With end_group_on_exit, whatever is left of the group when the child itself
// ends is killed before the child is reaped (its group id is still held then,
// so the signal cannot reach an unrelated process).
// A Child belongs to one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillora::platform::process {

inline constexpr std::string_view kPassedVariables[] = {
    "PATH", "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE", "TMPDIR",
    "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS",
    "XDG_CURRENT_DESKTOP", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
};

struct Options {
  // argv[0] names the program: a path, or a name looked up in PATH.
  std::vector<std::string> argv{};
  std::optional<std::filesystem::path> working_dir{};
  std::vector<std::pair<std::string, std::string>> extra_env{};
  bool end_group_on_exit = false;
};

struct ExitStatus {
  std::optional<int> code{};    // set when the process exited
  std::optional<int> signal{};  // set when a signal ended it

  bool success() const { return code == 0; }
};

class Child {
 public:
  explicit Child(pid_t pid, bool end_group_on_exit = false)
      : pid_(pid), end_group_on_exit_(end_group_on_exit) {}
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // nullopt when the process still runs after the time-out or the stop request.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout, std::stop_token stop = {});
  ExitStatus wait();
  // Sends the signal to the child's whole process group (while it is not reaped).
  void kill_group(int signal_number = 9);

 private:
  std::optional<ExitStatus> try_reap();
  void end_group_if_exited(bool blocking);

  pid_t pid_ = -1;
  bool end_group_on_exit_ = false;
  std::optional<ExitStatus> status_;
};

Child spawn(const Options& options);

}  // namespace quillora::platform::process
