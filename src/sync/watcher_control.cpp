/*
 * Starts, replaces and stops the watcher thread and counts the threads not yet joined.
 * start_watcher empties the slot, then watch_notes_folder builds the notifier, the queue and the
 * thread; a stop moves the handle into stop_watcher. The count rises before a thread is created
 * and falls after it has been joined. A handle with a running thread must end in stop_watcher,
 * since destroying a joinable std::thread terminates the program.
 */
#include "sync/watcher_control.h"

#include <utility>

#include "core/text.h"
#include "platform/fs_watch.h"
#include "sync/webdav.h"

namespace quillora::sync::watcher_control {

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

// The stop comes before wait_all: a watcher that was not asked to stop would keep the count above
// zero.
SyncState::~SyncState() {
  std::optional<WatcherHandle> last;
  {
    std::lock_guard lock(mutex);
    last = std::exchange(active, std::nullopt);
  }
  if (last) stop_watcher(std::move(*last));
  if (join_at_teardown) joins->wait_all();
}

std::expected<WatcherHandle, std::string> watch_notes_folder(SyncState& state, WatchTarget target,
                                                             WatchRemote remote) {
  WatcherHandle handle;
  handle.joins = state.joins;
  auto queue = std::make_shared<watcher::EventQueue>();
  std::unique_ptr<platform::fs_watch::Watcher> notifier;
  try {
    notifier = std::make_unique<platform::fs_watch::Watcher>(
        target.notes_folder, [queue](const platform::fs_watch::Event& event) { queue->push(event); });
  } catch (const std::exception& e) {
    return std::unexpected(std::string("监听目录失败: ") + e.what());
  }
  watcher::WatcherContext context{queue,
                                  std::move(remote),
                                  std::move(target.notes_folder),
                                  std::move(target.ctx),
                                  std::move(target.emit),
                                  handle.stop,
                                  std::move(notifier),
                                  state.timings};
  // Counted before the thread exists. If its creation fails, the count is taken back below, or
  // wait_all would wait for a thread that nobody joins.
  handle.joins->started();
  try {
    handle.thread.emplace([context = std::move(context)]() mutable { watcher::watcher_thread(std::move(context)); });
  } catch (const std::system_error& e) {
    handle.joins->finished();
    return std::unexpected(std::string("监听目录失败: ") + e.what());
  }
  return handle;
}

watcher::WebDavRemote webdav_watch_remote(std::string_view address, std::string_view username,
                                          std::string_view password) {
  webdav::UrlCredentials split = webdav::split_url_credentials(address);
  watcher::WebDavRemote remote;
  remote.address = std::move(split.url);
  // Trimming is only for the test: " ann " is passed on with its spaces, and a password of one
  // space counts as given.
  remote.username = text::trim_white_space(username).empty() ? std::move(split.username) : std::string(username);
  remote.password = password.empty() ? std::move(split.password) : std::string(password);
  return remote;
}

std::expected<void, std::string> start_watcher(SyncState& state, WatchTarget target, WatchRemote remote) {
  std::lock_guard lock(state.mutex);
  // The slot must be empty before the assignment below, which would otherwise overwrite a joinable
  // thread. The mutex stays held until the new handle is stored, so two starts cannot interleave.
  if (state.active) stop_watcher(std::move(*std::exchange(state.active, std::nullopt)));
  auto handle = watch_notes_folder(state, std::move(target), std::move(remote));
  if (!handle) return std::unexpected(std::move(handle.error()));
  state.active = std::move(*handle);
  return {};
}

void stop_watcher(WatcherHandle handle) {
  handle.stop->request();
  if (!handle.thread) return;
  std::shared_ptr<JoinTracker> joins = handle.joins;
  // finished follows join, so a count of zero means the threads have ended. The captured joins
  // keeps the tracker alive after the SyncState is gone.
  std::thread([watcher = std::move(*handle.thread), joins]() mutable {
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

}  // namespace quillora::sync::watcher_control
