// The sync watcher: one thread that keeps a notes folder in step with one
// remote store by starting rounds by itself.
//
// watcher_thread is the thread's body. It takes change events from its queue
// (at most `receive` per wait), lets a burst of relevant changes settle
// (`quiet` without one, at most `settle_cap`), and runs one round through
// run_watched_round after a settled change, when the automatic interval has
// passed since the last round ended, or when a retry is due. A failed round
// whose error is transient is retried after 2, 4, 8, 16, 32, 60, 60, ...
// seconds; an authentication error stops all further rounds of this thread.
// Both are decided by the kinds of the round's errors, never by their texts.
// The first pass runs a round (the retry starts due).
//
// Stopping: StopFlag::request sets the flag and requests its stop source.
// The flag is read at the top of each pass and before each wait of the settle
// step; a round under way is abandoned at its next wait (its store request is
// cancelled), emits nothing and logs nothing, and the thread ends at its next
// pass. The thread also ends when its queue is closed. It releases the
// notifier first on its way out, and neither emits nor logs then.
//
// Rounds run one at a time on the watcher thread. The automatic interval is
// process-wide: sync_interval_seconds, read once per pass under its own lock;
// 0 turns interval rounds off. Log lines go to "quillora_lib::sync::watcher".
// Emitting never fails the watcher: an emit that throws is ignored.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "platform/fs_watch.h"
#include "sync/engine/round_context.h"
#include "sync/sync_result.h"

namespace quillora::sync::watcher {

using std::chrono::milliseconds;
namespace fs_watch = platform::fs_watch;

inline constexpr std::string_view kLogTarget = "quillora_lib::sync::watcher";
inline constexpr std::string_view kSyncStarted = "quillora-sync-started";
inline constexpr std::string_view kSyncFinished = "quillora-sync-finished";
inline constexpr std::string_view kErrorSeparator = "；";

// Every wait of the watcher. Tests scale them down; `second` is the unit of
// the automatic interval and of the back-off.
struct WatcherTimings {
  milliseconds receive{500};
  milliseconds quiet{800};
  milliseconds settle_cap{3'000};
  milliseconds second{1'000};
  std::uint64_t backoff_first_seconds = 2;
  std::uint64_t backoff_max_seconds = 60;
};

// The store a watcher serves, fixed for its life.
struct WebDavRemote {
  std::string address;
  std::string username;
  std::string password;
};
struct OneDriveRemote {
  std::string access_token;
  std::string cloud;
  std::string root_mode;
};
struct BaiduRemote {
  std::string access_token;
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
};
using WatchRemote = std::variant<WebDavRemote, OneDriveRemote, BaiduRemote>;

// Shared by the watcher handle and its thread; set once, never cleared.
struct StopFlag {
  std::atomic<bool> flag{false};
  std::stop_source source;

  void request() noexcept {
    flag.store(true);
    source.request_stop();
  }
  bool requested() const noexcept { return flag.load(); }
};

// The change events on their way to the thread: unbounded, one consumer.
// Events pushed after close are dropped; queued events are still taken
// before the queue reports itself closed.
class EventQueue {
 public:
  enum class Pop { kEvent, kTimeout, kClosed };

  void push(fs_watch::Event event);
  void close();
  Pop pop_for(milliseconds timeout, fs_watch::Event& out);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<fs_watch::Event> events_;
  bool closed_ = false;
};

// Sends a named event to the page.
using EmitEvent = std::function<void(std::string_view event, const Json& payload)>;

// Everything the thread owns until it ends.
struct WatcherContext {
  std::shared_ptr<EventQueue> queue;
  WatchRemote remote;
  std::filesystem::path notes_folder;
  RoundContext ctx;
  EmitEvent emit;
  std::shared_ptr<StopFlag> stop;
  // Held so that notifications keep flowing; may be empty (tests).
  std::unique_ptr<fs_watch::Watcher> notifier;
  WatcherTimings timings{};
};

// The thread's body.
void watcher_thread(WatcherContext context);

// A round that did not end cleanly: its errors joined with kErrorSeparator,
// whether the store refused the credentials, and whether it is worth an
// automatic retry (is_retryable_round).
struct RoundFailure {
  std::string text;
  bool refused = false;
  bool retry = false;
};

// One watcher-started round with its events and log lines: success, or the
// round's failure. An empty WebDAV address is
// success without a round. A round abandoned on `stop` is success, silent.
// A Baidu round during which the authorization changed fails with
// "授权已改变，已取消旧任务" and emits no finished event.
std::expected<void, RoundFailure> run_watched_round(const WatchRemote& remote, const RoundContext& ctx,
                                                   const EmitEvent& emit, const std::filesystem::path& notes_folder,
                                                   std::stop_token stop = {});

// True once the folder has settled: `quiet` without a relevant change, the
// cap reached, a time-out or a closed queue. False when the stop flag was
// seen (before each wait). Every event taken is consumed.
bool wait_for_settle(EventQueue& queue, const StopFlag& stop, milliseconds quiet, milliseconds cap);

// A local change that should lead to a round: kind any, create, modify or
// remove, and some path not in ".trash" or ".quillora-sync-backup" and not
// ending in ".quillora-download", ".tmp" or ".quillora-vault-id".
bool is_relevant_change(const fs_watch::Event& event);

// A failed round worth an automatic retry: no error of kind kAuth, and one
// that may pass (kTransient) or a path that waits for the next round
// (kDeferred, a round that gave way to a local file operation included).
bool is_retryable_round(const SyncResult& result);

// The process-wide automatic interval in seconds; 0 at start.
struct SyncInterval {
  std::mutex mutex;
  std::uint64_t seconds = 0;
};
SyncInterval& sync_interval_seconds();
std::uint64_t load_sync_interval();
void store_sync_interval(std::uint64_t seconds);

}  // namespace quillora::sync::watcher
