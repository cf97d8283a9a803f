/*
 * Records the flush, rename and link calls of this process with strace and searches the log for a
 * durable write. trace_file_calls lists the threads, attaches strace to them, waits until the
 * kernel reports it as their tracer, runs the body and then stops strace to read its log. The two
 * checks work purely on the returned lines, so their answers mean something only when attached and
 * body_succeeded are both true.
 */
#include "support/durable_trace.h"

#include <signal.h>

#include <fstream>
#include <thread>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace quillora::testing {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> own_threads() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) out.push_back(e.path().filename().string());
  return out;
}

// The number follows the ten characters of "TracerPid:", and stol skips the tab between them. The
// result is 0 both for an untraced thread and for one whose status file can no longer be opened.
pid_t tracer_of(const std::string& tid) {
  std::ifstream status("/proc/self/task/" + tid + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("TracerPid:", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(10)));
  return 0;
}

// The quoted arguments of one strace line, in order.
std::vector<std::string> quoted(const std::string& line) {
  // For rename("/n/a.tmp", "/n/a") = 0 this gives /n/a.tmp and /n/a. An opening quote without a
  // closing one ends the scan.
  std::vector<std::string> out;
  for (std::size_t at = line.find('"'); at != std::string::npos;) {
    const std::size_t end = line.find('"', at + 1);
    if (end == std::string::npos) break;
    out.push_back(line.substr(at + 1, end - at - 1));
    at = line.find('"', end + 1);
  }
  return out;
}

// A path as strace shows an open descriptor: the real path.
std::string real(const fs::path& path) {
  std::error_code ec;
  // Only the parent is resolved, because a side file no longer exists under its old name once it
  // has been renamed.
  const fs::path parent = fs::canonical(path.parent_path(), ec);
  return ec ? path.string() : (parent / path.filename()).string();
}

bool is_fsync_of(const std::string& line, const std::string& path) {
  const bool flush = line.find("fsync(") != std::string::npos || line.find("fdatasync(") != std::string::npos;
  // The angle brackets make the whole path match, so a flush of /n/ab does not count for /n/a.
  return flush && line.find("<" + path + ">") != std::string::npos;
}

}  // namespace

bool folder_flushed(const FileTrace& trace, const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  const std::string shown = ec ? folder.string() : canonical.string();
  for (const auto& line : trace.lines)
    if (is_fsync_of(line, shown)) return true;
  return false;
}

FileTrace trace_file_calls(const std::function<void()>& body) {
  TempDir scratch;
  const fs::path log = scratch / "trace";
  // Every thread of this process is traced (commands run on the dispatch
  // threads), and the threads they start after it.
  const std::vector<std::string> threads = own_threads();
  // The -y option prints descriptors as <path>, the form is_fsync_of looks for, and -f follows
  // threads started later.
  std::vector<std::string> argv{"strace", "-f", "-qq", "-y", "-s", "4096", "-e",
                                "trace=fsync,fdatasync,rename,renameat,renameat2,link,linkat", "-o", log.string()};
  for (const auto& tid : threads) argv.insert(argv.end(), {"-p", tid});
  auto tracer = platform::process::spawn({.argv = argv});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto attached = [&] {
    // A thread that has ended since it was listed is passed over, or the wait would run to the
    // deadline for it.
    for (const auto& tid : threads)
      if (fs::exists("/proc/self/task/" + tid) && tracer_of(tid) != tracer.pid()) return false;
    return true;
  };
  while (!attached() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  FileTrace trace;
  // Asked again after the loop, since the loop may also have ended by the deadline. The body runs
  // in either case.
  trace.attached = attached();
  // An exception stops here so that strace is still ended and its log read; body_succeeded then
  // stays false.
  try {
    body();
    trace.body_succeeded = true;
  } catch (...) {
  }
  // strace detaches from every thread and writes out its log on SIGINT.
  ::kill(tracer.pid(), SIGINT);
  tracer.wait_for(std::chrono::seconds(30));
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) trace.lines.push_back(line);
  return trace;
}

bool published_durably(const FileTrace& trace, const fs::path& target) {
  const std::string folder = fs::canonical(target.parent_path()).string();
  for (std::size_t r = 0; r < trace.lines.size(); ++r) {
    const std::string& line = trace.lines[r];
    if (line.find("rename") == std::string::npos && line.find("link") == std::string::npos) continue;
    const auto args = quoted(line);
    // The first two quoted arguments are source and target for renameat as well, because its
    // descriptor arguments are not quoted.
    if (args.size() < 2 || real(args[1]) != real(target)) continue;
    const std::string side = real(args[0]);
    bool flushed = false;
    for (std::size_t i = 0; i < r && !flushed; ++i) flushed = is_fsync_of(trace.lines[i], side);
    if (!flushed) continue;
    // A rename without a later folder flush does not end the search: a later rename onto the same
    // target can still qualify.
    for (std::size_t i = r + 1; i < trace.lines.size(); ++i)
      if (is_fsync_of(trace.lines[i], folder)) return true;
  }
  return false;
}

}  // namespace quillora::testing
