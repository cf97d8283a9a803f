/*
 * Changes a temporary folder tree on disk and waits for a live watcher to report each change. The
 * watcher's callback passes events to a recorder, which stores them under a mutex and wakes the
 * waiting test. Stored events stay in the list, so a wait also accepts one that arrived before it
 * began. The recorder is declared before the watcher and is therefore destroyed after it.
 */
#include "platform/fs_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "support/temp_dir.h"

namespace fs_watch = quillora::platform::fs_watch;
namespace fs = std::filesystem;
using fs_watch::EventKind;
using namespace std::chrono_literals;

namespace {

// Collects events and waits for a wanted one.
class Recorder {
 public:
  void operator()(const fs_watch::Event& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
    changed_.notify_all();
  }

  // Searches the whole list again on each wake-up, so unrelated events around the wanted one do no
  // harm. An event with several paths matches on any of them.
  bool wait_for(EventKind kind, const fs::path& path, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        if (e.kind == kind && std::find(e.paths.begin(), e.paths.end(), path) != e.paths.end()) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<fs_watch::Event> events_;
};

void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::app) << text; }

}  // namespace

TEST(FsWatch, ReportsChangesThroughoutTheTree) {
  quillora::testing::TempDir dir;
  fs::create_directories(dir / "old/deep");
  Recorder recorder;
  fs_watch::Watcher watcher(dir.path(), [&](const fs_watch::Event& e) { recorder(e); });

  write(dir / "a.md", "x");
  EXPECT_TRUE(recorder.wait_for(EventKind::kCreate, dir / "a.md"));
  EXPECT_TRUE(recorder.wait_for(EventKind::kAccess, dir / "a.md"));
  write(dir / "old/deep/b.md", "y");
  EXPECT_TRUE(recorder.wait_for(EventKind::kCreate, dir / "old/deep/b.md"));
  write(dir / "a.md", "more");
  EXPECT_TRUE(recorder.wait_for(EventKind::kModify, dir / "a.md"));
  fs::rename(dir / "a.md", dir / "old/c.md");
  EXPECT_TRUE(recorder.wait_for(EventKind::kModify, dir / "a.md"));
  EXPECT_TRUE(recorder.wait_for(EventKind::kModify, dir / "old/c.md"));
  fs::remove(dir / "old/c.md");
  EXPECT_TRUE(recorder.wait_for(EventKind::kRemove, dir / "old/c.md"));

  // A new folder is watched too.
  fs::create_directories(dir / "new/sub");
  EXPECT_TRUE(recorder.wait_for(EventKind::kCreate, dir / "new"));
  // inotify does not watch subfolders by itself, so the watcher needs a moment to add the new ones
  // before a file appears there.
  std::this_thread::sleep_for(100ms);
  write(dir / "new/sub/d.md", "z");
  EXPECT_TRUE(recorder.wait_for(EventKind::kCreate, dir / "new/sub/d.md"));
}

TEST(FsWatch, OverflowBecomesOneAnyEventForTheRoot) {
  quillora::testing::TempDir dir;
  std::mutex gate;
  std::unique_lock hold(gate);
  Recorder recorder;
  fs_watch::Watcher watcher(dir.path(), [&](const fs_watch::Event& e) {
    std::lock_guard wait_here(gate);  // the first event blocks until the flood is written
    recorder(e);
  });
  // This value stays if the proc file cannot be opened, since extraction from such a stream leaves
  // the variable unchanged.
  int max_queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
  // Each new file causes at least one event, so with a limit of 16384 the 16484 files overfill the
  // queue while the callback is blocked.
  for (int i = 0; i < max_queued + 100; ++i) {
    const auto p = dir / ("f" + std::to_string(i));
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  hold.unlock();
  EXPECT_TRUE(recorder.wait_for(EventKind::kAny, dir.path(), 20s));
}

TEST(FsWatch, RefusesAMissingRoot) {
  quillora::testing::TempDir dir;
  try {
    fs_watch::Watcher watcher(dir / "missing", [](const fs_watch::Event&) {});
    FAIL();
  } catch (const quillora::Error& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
}
