#include "sync/watcher_control.h"

namespace quillora::sync::watcher_control {
namespace {

std::mutex& interval_mutex() {
  static std::mutex m;
  return m;
}

std::uint64_t& interval_value() {
  static std::uint64_t seconds = 0;
  return seconds;
}

}  // namespace

void JoinTracker::started() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void JoinTracker::finished() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  done_.notify_all();
}

void JoinTracker::wait_all() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return running_ == 0; });
}

SyncState::~SyncState() {
  std::optional<WatcherHandle> last;
  {
    std::lock_guard lock(mutex);
    last = std::exchange(active, std::nullopt);
  }
  if (last) stop_watcher(std::move(*last));
  if (join_at_teardown) joins->wait_all();
}

void stop_watcher(WatcherHandle handle) {
  handle.stop->store(true, std::memory_order_seq_cst);
  if (!handle.thread) return;
  std::thread watcher = std::move(*handle.thread);
  std::shared_ptr<JoinTracker> joins = handle.joins;
  std::thread([watcher = std::move(watcher), joins]() mutable {
    if (watcher.joinable()) watcher.join();
    joins->finished();
  }).detach();
}

bool stop_active_watcher(SyncState& state) {
  std::optional<WatcherHandle> taken;
  {
    std::lock_guard lock(state.mutex);
    taken = std::exchange(state.active, std::nullopt);
  }
  if (!taken) return false;
  stop_watcher(std::move(*taken));
  return true;
}

void stop_active_watcher(const std::shared_ptr<SyncState>& state) {
  if (state) stop_active_watcher(*state);
}

std::uint64_t sync_interval_seconds() {
  std::lock_guard lock(interval_mutex());
  return interval_value();
}

void set_sync_interval_seconds(std::uint64_t seconds) {
  std::lock_guard lock(interval_mutex());
  interval_value() = seconds;
}

}  // namespace quillora::sync::watcher_control
