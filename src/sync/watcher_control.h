// The process's one sync watcher: the slot that holds it, how it starts and
// how it is told to end. The loop it runs is the engine's (sync/watcher.h).
//
// SyncState holds at most one WatcherHandle behind its mutex; every start
// first takes the old handle out and stops it, so a failed start leaves no
// watcher at all. A handle and its thread share the stop flag and the join
// tracker; the thread owns its notifier, its queue and copies of what it
// uses (database state, notes root source, event sink), so it never reaches
// back into an AppState that may be gone. stop_watcher requests the flag and
// hands the thread to a detached joiner, so no caller waits for a watcher in
// the middle of a round. A SyncState built with join_at_teardown (tests)
// waits for every watcher thread it started when it is destroyed (at most
// one round); the program's waits for nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "sync/engine/round_context.h"
#include "sync/watcher.h"

namespace quillora::sync::watcher_control {

using watcher::WatchRemote;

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
  std::shared_ptr<watcher::StopFlag> stop = std::make_shared<watcher::StopFlag>();
  std::optional<std::thread> thread{};
  std::shared_ptr<JoinTracker> joins = std::make_shared<JoinTracker>();
};

struct SyncState {
  explicit SyncState(bool join_at_teardown_in = false) : join_at_teardown(join_at_teardown_in) {}
  ~SyncState();
  SyncState(const SyncState&) = delete;
  SyncState& operator=(const SyncState&) = delete;

  const bool join_at_teardown;
  // The waits of the watchers started from here (tests scale them down).
  watcher::WatcherTimings timings{};
  std::shared_ptr<JoinTracker> joins = std::make_shared<JoinTracker>();
  std::mutex mutex;
  std::optional<WatcherHandle> active;  // guarded by mutex
};

// What a watcher thread is given besides its remote.
struct WatchTarget {
  std::filesystem::path notes_folder;
  RoundContext ctx;
  watcher::EmitEvent emit;
};

// Creates the notifier on the folder (recursive) and starts the thread;
// "监听目录失败: " and the system's text when the folder cannot be watched.
std::expected<WatcherHandle, std::string> watch_notes_folder(SyncState& state, WatchTarget target,
                                                             WatchRemote remote);

// The WebDAV remote of a start: the address without its user information;
// the user name given unless blank (then the address's), the password given
// unless empty (then the address's).
watcher::WebDavRemote webdav_watch_remote(std::string_view address, std::string_view username,
                                          std::string_view password);

// Replaces the active watcher: the old one is stopped first (also for the
// same folder and remote), then the new one starts; a failure leaves none.
std::expected<void, std::string> start_watcher(SyncState& state, WatchTarget target, WatchRemote remote);

// Requests the stop and joins the thread on a detached joiner; never waits.
void stop_watcher(WatcherHandle handle);
// Takes the active watcher out of the slot and stops it; true when there was one.
bool stop_active_watcher(SyncState& state);
// The same for a state that may not be registered.
void stop_active_watcher(const std::shared_ptr<SyncState>& state);

}  // namespace quillora::sync::watcher_control
