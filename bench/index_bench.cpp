// Library index benchmark: cold full index of a notes folder into an empty
// database, a second scan with nothing changed, and the watcher's delay from
// one changed note to "quillora-library-changed".
//
//   index_bench NOTES_DIR DB_FILE
//
// DB_FILE must not exist (it is created, then removed). Prints one line per
// figure in seconds.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "db/database.h"
#include "index/index_watcher.h"
#include "index/library_scan.h"

namespace fs = std::filesystem;
using namespace quillora;
using Clock = std::chrono::steady_clock;

// Peak resident set of the process so far, in MiB.
static double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

static double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: index_bench NOTES_DIR DB_FILE\n");
    return 2;
  }
  const fs::path root = fs::canonical(argv[1]);
  const fs::path db_path = argv[2];
  if (fs::exists(db_path)) {
    std::fprintf(stderr, "database %s exists\n", db_path.c_str());
    return 2;
  }
  auto state = std::make_shared<db::DbState>(
      db::DbState{std::make_shared<db::ConnectionCell>(db::open(db_path)), nullptr});
  const std::atomic<bool> never{false};

  auto t = Clock::now();
  const auto cold = index::scan_library_index(root.string(), state->writer, "", never, {});
  std::printf("cold_index_s %.3f (indexed %u of %u)\n", seconds_since(t), cold.indexed, cold.total);
  std::printf("cold_index_peak_rss_mib %.1f\n", peak_rss_mib());

  t = Clock::now();
  const auto warm = index::scan_library_index(root.string(), state->writer, "", never, {});
  std::printf("unchanged_scan_s %.3f (total %u)\n", seconds_since(t), warm.total);

  std::mutex mutex;
  std::condition_variable changed;
  bool fired = false;
  index::IndexWatcherState watchers;
  index::start_watching(watchers, root, state, [&] {
    std::lock_guard lock(mutex);
    fired = true;
    changed.notify_all();
  });
  // The first note the scan found.
  fs::path note;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.path().extension() == ".md") {
      note = e.path();
      break;
    }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  t = Clock::now();
  std::ofstream(note, std::ios::app) << "\nbenchmark edit\n";
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return fired; });
  }
  std::printf("watcher_event_s %.3f (%s)\n", seconds_since(t), fired ? "fired" : "no event");
  std::printf("peak_rss_mib %.1f\n", peak_rss_mib());
  index::stop_index_watcher(watchers);
  state.reset();
  fs::remove(db_path);
  fs::remove(fs::path(db_path.string() + "-wal"));
  fs::remove(fs::path(db_path.string() + "-shm"));
  return fired ? 0 : 1;
}
