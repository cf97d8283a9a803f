// sync_bench: the warm local scan of a sync round against its floor.
//
// The scan (sync::engine::scan_local_files: a walk that follows no link, and
// SHA-256 of every syncable file on a few threads) runs once to warm the page
// cache, then `runs` times; the floor is `find DIR -type f -print0 | xargs -0
// sha256sum`, timed the same number of times in the same run, alternating
// with the scan so that both see the same load. Medians are printed with the
// load average before and after. See bench/README.md.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sync/engine/sync_paths.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("QUILLORA_BENCH_CORPUS");
  const std::filesystem::path corpus = argc > 1 ? argv[1] : env ? env : "/tmp/quillora-corpus-20k";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (!std::filesystem::is_directory(corpus)) {
    std::fprintf(stderr, "no corpus at %s (make-corpus --out DIR --notes 20000)\n", corpus.c_str());
    return 1;
  }
  const std::string floor_command =
      "find " + quoted(corpus.string()) + " -type f -print0 | xargs -0 sha256sum > /dev/null";

  std::printf("corpus %s, %d runs, load %s\n", corpus.c_str(), runs, load_average().c_str());
  const auto warm = quillora::sync::engine::scan_local_files(corpus);  // warms the page cache
  if (std::system(floor_command.c_str()) != 0) return 1;
  std::printf("files in the snapshot: %zu\n", warm.size());

  std::vector<double> scan_ms, floor_ms;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    const auto snapshot = quillora::sync::engine::scan_local_files(corpus);
    scan_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (snapshot.size() != warm.size()) return 1;
    start = Clock::now();
    if (std::system(floor_command.c_str()) != 0) return 1;
    floor_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const double scan = median(scan_ms), floor = median(floor_ms);
  std::printf("warm scan  median %.1f ms\n", scan);
  std::printf("floor      median %.1f ms (find | xargs sha256sum)\n", floor);
  std::printf("ratio      %.2f (target at most 2.00)\n", scan / floor);
  std::printf("load after %s\n", load_average().c_str());
  return 0;
}
