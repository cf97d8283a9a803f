#include "support/durable_trace.h"

#include <fstream>
#include <optional>
#include <thread>

#include "platform/process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace quillora::testing {

namespace fs = std::filesystem;

namespace {

bool traced_now() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("TracerPid:", 0) == 0) return line.find_first_not_of(" \t0", 10) != std::string::npos;
  return false;
}

// The quoted arguments of one strace line, in order.
std::vector<std::string> quoted(const std::string& line) {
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
  const fs::path parent = fs::canonical(path.parent_path(), ec);
  return ec ? path.string() : (parent / path.filename()).string();
}

bool is_fsync_of(const std::string& line, const std::string& path) {
  const bool flush = line.find("fsync(") != std::string::npos || line.find("fdatasync(") != std::string::npos;
  return flush && line.find("<" + path + ">") != std::string::npos;
}

}  // namespace

FileTrace trace_file_calls(const std::function<void()>& body) {
  TempDir scratch;
  const fs::path log = scratch / "trace";
  ChildProcess child([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!traced_now() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    body();
  });
  auto tracer = platform::process::spawn(
      {.argv = {"strace", "-f", "-qq", "-y", "-s", "4096", "-e",
                "trace=fsync,fdatasync,rename,renameat,renameat2,link,linkat", "-o", log.string(), "-p",
                std::to_string(child.pid())}});
  FileTrace trace;
  trace.body_succeeded = child.wait_for(std::chrono::seconds(60));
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
    if (args.size() < 2 || real(args[1]) != real(target)) continue;
    const std::string side = real(args[0]);
    bool flushed = false;
    for (std::size_t i = 0; i < r && !flushed; ++i) flushed = is_fsync_of(trace.lines[i], side);
    if (!flushed) continue;
    for (std::size_t i = r + 1; i < trace.lines.size(); ++i)
      if (is_fsync_of(trace.lines[i], folder)) return true;
  }
  return false;
}

}  // namespace quillora::testing
