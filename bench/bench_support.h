// Helpers shared by the benchmark programs: peak resident set, wall-clock
// timing, medians, the load average, shell quoting, a child command, one
// command through the dispatcher, whole reads and writes on a descriptor, a
// file's bytes, and a fresh library (notes folder and database) alone or in
// an AppState.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access/path_policy.h"
#include "db/connection.h"
#include "db/database.h"
#include "platform/process.h"
#include "bridge/app_state.h"
#include "shell/dispatch.h"

namespace quillora::bench {

using Clock = std::chrono::steady_clock;

// A kB field of a /proc file ("Pss:" of smaps_rollup, say) in MiB; 0 when absent.
inline double proc_field_mib(const std::string& file, const std::string& field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  return 0;
}

// A kB field of /proc/self/status ("VmHWM:", "VmRSS:") in MiB.
inline double status_mib(const std::string& field) { return proc_field_mib("/proc/self/status", field); }

// Peak resident set of this process since start or the last reset_peak().
inline double peak_mib() { return status_mib("VmHWM:"); }
inline double resident_mib() { return status_mib("VmRSS:"); }
inline long peak_rss_kib() { return static_cast<long>(status_mib("VmHWM:") * 1024.0); }

// Lowers the peak to the present resident set, so that the next peak_mib()
// belongs to what runs after this call.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The largest anonymous and file-backed resident sets ("RssAnon:",
// "RssFile:") seen while it lives, sampled every 20 ms. A mapped database
// counts in the peak resident set but only in the file-backed part.
class RssSampler {
 public:
  RssSampler() : thread_([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }) {}
  // Stops sampling; the figures stay readable.
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    sample();
  }
  ~RssSampler() { stop(); }
  double anon_mib() const { return anon_.load(); }
  double file_mib() const { return file_.load(); }

 private:
  void sample() {
    anon_.store(std::max(anon_.load(), status_mib("RssAnon:")));
    file_.store(std::max(file_.load(), status_mib("RssFile:")));
  }
  std::atomic<double> anon_{0};
  std::atomic<double> file_{0};
  std::jthread thread_;
};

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

// The whole file; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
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

// Wall time and peak resident set of a child command.
struct TimedRun {
  double ms = 0;
  double peak_rss_mib = 0;
};

// Runs the command with its output to /dev/null; exits the bench when it
// cannot start or exits with neither 0 nor `also_ok` (as `rg` does, with 1,
// when nothing matched).
inline TimedRun run_timed(const std::vector<std::string>& argv, int also_ok = 0) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto t = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run %s\n", args[0]);
    std::exit(2);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != also_ok)) {
    std::fprintf(stderr, "%s failed\n", args[0]);
    std::exit(2);
  }
  return {ms, static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// The exit code of the command, -1 when it did not exit.
inline int run_command(const std::vector<std::string>& argv) {
  auto child = platform::process::spawn({.argv = argv});
  return child.wait().code.value_or(-1);
}

// Dispatches one command and waits for its reply.
inline bridge::Reply call_command(bridge::AppState& app, const std::string& name, Json payload) {
  std::promise<bridge::Reply> answer;
  auto done = answer.get_future();
  shell::dispatch_command(app, {name, std::move(payload), "main", true},
                          [&](bridge::Reply r) { answer.set_value(std::move(r)); });
  return done.get();
}

// All n bytes to or from the descriptor; false when it fails or closes first.
inline bool write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

inline bool read_all(int fd, void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The writer and a reader on one database file, created when missing.
inline std::shared_ptr<db::DbState> open_db_state(const std::filesystem::path& file) {
  return std::make_shared<db::DbState>(db::DbState{std::make_shared<db::ConnectionCell>(db::open(file)),
                                                   std::make_shared<db::ConnectionCell>(db::open_reader(file))});
}

// A fresh library below `dir`: the notes folder "notes" (the trusted root)
// and the database "data/quillora.db" with its writer and reader.
struct FreshLibrary {
  explicit FreshLibrary(const std::filesystem::path& dir) : root(dir / "notes"), policy(dir / "data") {
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(dir / "data");
    db = open_db_state(dir / "data" / "quillora.db");
    root = path_policy::canonicalize(root);
    policy.set_trusted_root(root);
  }
  // The database file and its write-ahead log.
  double database_mib() const {
    double bytes = 0;
    for (const char* name : {"quillora.db", "quillora.db-wal"}) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(root.parent_path() / "data" / name, ec);
      if (!ec) bytes += static_cast<double>(size);
    }
    return bytes / (1 << 20);
  }
  std::filesystem::path root;
  path_policy::PathPolicy policy;
  std::shared_ptr<db::DbState> db;
};

// An AppState on data_dir with the real writer and reader, trusting notes
// (both folders are created). `unlocked` must outlive the state.
inline std::unique_ptr<bridge::AppState> open_app(const std::filesystem::path& data_dir,
                                                 const std::filesystem::path& notes,
                                                 const std::atomic<bool>& unlocked) {
  std::filesystem::create_directories(notes);
  std::filesystem::create_directories(data_dir);
  auto app = std::make_unique<bridge::AppState>(data_dir, data_dir / "quillora.db");
  app->app_locked_flag.store(&unlocked);
  auto policy = std::make_shared<path_policy::PathPolicy>(data_dir);
  policy->set_trusted_root(std::filesystem::canonical(notes));
  app->policy.store(policy);
  app->db = open_db_state(app->database_path);
  return app;
}

}  // namespace quillora::bench
