/*
 * Runs the watcher thread with a real folder notifier and a real rclone server, and checks that
 * writing one note leads to one round that uploads it. Notifications go from the notifier into the
 * event queue, the thread turns them into rounds, and the emit callback hands the results back to
 * the test under a mutex.
 */
#include "sync/watcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "support/rclone_webdav.h"
#include "sync/engine/round_fixture.h"

namespace quillora::sync::watcher::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class WatchedFolder : public engine::test::RoundFixture {};

// Real notifications on a real folder, rounds against a real server.
TEST_F(WatchedFolder, WritingANoteGivesOneRoundThatUploadsIt) {
  testing::RcloneWebdav server;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json> finished;
  std::size_t started = 0;

  // Shared because the notifier's callback and the watcher's context both hold the queue.
  auto queue = std::make_shared<EventQueue>();
  auto stop = std::make_shared<StopFlag>();
  WatcherContext c;
  c.queue = queue;
  c.remote = WebDavRemote{server.url("/"), server.user(), server.password()};
  c.notes_folder = root();
  c.ctx = ctx();
  // Called while the test thread reads the same variables, hence the lock. It captures locals by
  // reference, so the thread has to be joined before they go.
  c.emit = [&](std::string_view event, const Json& payload) {
    std::lock_guard lock(mutex);
    if (event == kSyncStarted) ++started;
    if (event == kSyncFinished) finished.push_back(payload);
    changed.notify_all();
  };
  c.stop = stop;
  c.notifier = std::make_unique<fs_watch::Watcher>(root(), [queue](const fs_watch::Event& e) { queue->push(e); });
  c.timings.receive = 100ms;
  c.timings.quiet = 300ms;
  std::thread thread(watcher_thread, std::move(c));

  const auto rounds = [&](std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return finished.size() >= n; });
  };
  ASSERT_TRUE(rounds(1, 20s));  // the start-up round
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(finished[0].at("uploaded"), 0);
  }
  // Whatever the start-up round wrote into the folder settles first.
  std::this_thread::sleep_for(1500ms);
  // Counting from here keeps the start-up rounds out of the check on the write.
  std::size_t before;
  {
    std::lock_guard lock(mutex);
    before = finished.size();
  }
  std::ofstream(root() / "note.md") << "# Note\n";
  ASSERT_TRUE(rounds(before + 1, 20s));
  // Leaves time for an unwanted second round to show up before the count is taken.
  std::this_thread::sleep_for(1500ms);
  stop->request();
  thread.join();

  std::lock_guard lock(mutex);
  ASSERT_EQ(finished.size(), before + 1) << "one round for the write";
  EXPECT_EQ(started, finished.size());
  EXPECT_EQ(finished.back().at("uploaded"), 1) << finished.back().dump();
  EXPECT_TRUE(finished.back().at("errors").empty()) << finished.back().dump();
  EXPECT_TRUE(fs::exists(server.dir() / "_quillora_sync_v4"));
}

}  // namespace
}  // namespace quillora::sync::watcher::test
