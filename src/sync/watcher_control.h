// The process's one sync watcher: the slot that holds it, how it is told to
// end, and the automatic-sync interval its loop reads.
//
// SyncState holds at most one WatcherHandle behind its mutex. A handle and its
// thread share only the stop flag (sequentially consistent) and the join
// tracker. stop_watcher sets the flag and hands the thread to a detached
// joiner thread, so no caller ever waits for a watcher in the middle of a
// round. The joiners report to the tracker: a SyncState built with
// join_at_teardown (tests) waits for every watcher thread it started when it
// is destroyed; the program's waits for nothing.
//
// sync_interval_seconds is process-wide, 0 until set (0: no timed rounds),
// behind its own mutex, and kept in memory only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace quillora::sync::watcher_control {

// Counts the watcher threads not yet joined.
class JoinTracker {
 public:
  void started();
  void finished();
  void wait_all();

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t running_ = 0;
};

struct WatcherHandle {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::thread> thread{};
  std::shared_ptr<JoinTracker> joins = std::make_shared<JoinTracker>();
};

struct SyncState {
  explicit SyncState(bool join_at_teardown_in = false) : join_at_teardown(join_at_teardown_in) {}
  ~SyncState();
  SyncState(const SyncState&) = delete;
  SyncState& operator=(const SyncState&) = delete;

  const bool join_at_teardown;
  std::shared_ptr<JoinTracker> joins = std::make_shared<JoinTracker>();
  std::mutex mutex;
  std::optional<WatcherHandle> active;  // guarded by mutex
};

// Sets the flag and joins the thread on a detached joiner; never waits.
void stop_watcher(WatcherHandle handle);
// Takes the active watcher out of the slot and stops it; true when there was one.
bool stop_active_watcher(SyncState& state);
// The same for a state that may not be registered.
void stop_active_watcher(const std::shared_ptr<SyncState>& state);

std::uint64_t sync_interval_seconds();
void set_sync_interval_seconds(std::uint64_t seconds);

}  // namespace quillora::sync::watcher_control
