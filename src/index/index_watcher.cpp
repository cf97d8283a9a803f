/*
 * Keeps the index rows of a notes folder in step with its files by turning file system events into
 * batches of re-indexing. The notification callback puts events on a shared Channel, and a worker
 * thread takes them off, gathers their paths and hands them to reindex_changed_file once the
 * folder is quiet. The worker owns the fs_watch watcher, while the handle in IndexWatcherState
 * keeps the channel and the thread so that both can be stopped. Stopping sets a flag in the
 * channel, wakes the worker and joins it.
 */
#include "index/index_watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/error.h"
#include "core/log.h"
#include "core/path_text.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/note_paths.h"
#include "db/fingerprints.h"
#include "db/note_rows.h"
#include "db/transaction.h"
#include "index/library_scan.h"
#include "index/library_walk.h"
#include "library/note_index.h"
#include "library/own_names.h"
#include "library/portable_names.h"
#include "platform/fs_watch.h"

namespace quillora::index {
namespace fs = std::filesystem;
namespace fw = platform::fs_watch;

namespace {

// The unbounded event channel between the notification thread and the worker.
struct Channel {
  // Guards events and stop, which the notification thread, the worker and a stopping caller share.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<fw::Event> events;
  bool stop = false;
};

std::shared_ptr<spdlog::logger> watcher_log() { return log::get("quillora_lib::index::index_watcher"); }

void delete_index_state_row(db::Connection& conn, const fs::path& root, const fs::path& path) {
  const std::string root_key = index_root_key(path_text::path_to_text(root));
  const std::string file_key = db::normalize_note_path(path_text::path_to_text(path));
  // The file has to lie below the root. With root key "/a/notes" (8 characters), "/a/notes/x.md"
  // has its slash at index 8 and leaves "x.md", while "/a/notes2/x.md" has a "2" there and deletes
  // nothing.
  if (file_key.size() <= root_key.size() + 1 || file_key[root_key.size()] != '/' ||
      !ascii_iequal(std::string_view(file_key).substr(0, root_key.size()), root_key))
    return;
  auto stmt = conn.prepare_cached(
      "DELETE FROM note_index_state WHERE root_path = ?1 AND lower(rel_path) = lower(?2)");
  stmt->bind(1, root_key);
  stmt->bind(2, file_key.substr(root_key.size() + 1));
  stmt->exec();
}

}  // namespace

struct IndexWatcherHandle {
  std::string root_text;
  std::shared_ptr<Channel> channel;
  // Has to be joined through stop() before the handle is destroyed, since destroying a joinable
  // std::thread ends the process.
  std::thread worker;

  void stop() {
    {
      std::lock_guard lock(channel->mutex);
      channel->stop = true;
    }
    channel->wake.notify_all();
    // A batch already running is finished first, so this can wait as long as that batch takes.
    // Events still queued and paths still pending are dropped.
    if (worker.joinable()) worker.join();
  }
};

IndexWatcherState::IndexWatcherState() = default;
IndexWatcherState::~IndexWatcherState() {
  if (handle) handle->stop();
}

bool is_watched_note_path(const fs::path& path) {
  std::string text = text::lossy_utf8(path.native());
  // Both separators count, so the segment checks below see the same folders in either spelling.
  for (auto& c : text)
    if (c == '\\') c = '/';
  return !own_names::any_segment_is(text, own_names::kTrashAndAssets, /*folders_only=*/true) &&
         own_names::classify(own_names::last_segment(text)) != own_names::Kind::write_side;
}

bool reindex_changed_file(const fs::path& root, const fs::path& path,
                          const db::SharedConnection& writer) {
  // True here means nothing to retry, not that something was indexed. The extension is compared
  // exactly, so "a.MD" is passed over as well.
  if (path.extension().native() != ".md" || path.stem().empty()) return true;
  if (!is_watched_note_path(path)) return true;
  const std::string path_text = path_text::path_to_text(path);
  // Held from the stat to the last write, so another user of this mutex cannot write rows between
  // the check of the file and its indexing.
  std::lock_guard lock(writer->mutex);
  auto& conn = *writer->connection;
  struct stat st {};
  // A path that is now a folder or another non-regular file is handled like a deleted one.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // The row and the fingerprint of a file that is gone, together.
    try {
      db::Transaction tx(conn);
      db::translate_errors([&] {
        db::queries::remove_note_record(conn, path_text);
        delete_index_state_row(conn, root, path);
      });
      tx.commit();
      return true;
    } catch (const std::exception& e) {
      watcher_log()->warn("Dropping the rows of {} failed: {}", path_text, e.what());
      return false;
    }
  }
  try {
    if (db::queries::index_state_current(conn, root, path)) return true;
  } catch (const std::exception& e) {
    // Read as stale: the file is indexed again.
    watcher_log()->warn("Reading the fingerprint of {} failed: {}", path_text, e.what());
  }
  auto text = read_note_text(path.native());
  if (!text) return true;  // not UTF-8 or unreadable: no row, as the scan does
  const std::string title = note_repository::note_title_from_path(path_text);
  try {
    note_index::index_note(conn, {path_text, title, *text}, note_index::IndexedFile{root, path});
    return true;
  } catch (const note_index::IndexError&) {
    return false;  // logged; no fingerprint, so it is indexed again
  }
}

namespace {

void index_watcher_thread(std::unique_ptr<fw::Watcher> watcher, std::shared_ptr<Channel> channel,
                          fs::path root, std::shared_ptr<db::DbState> db,
                          LibraryChanged emit_changed) {
  using Clock = std::chrono::steady_clock;
  // A set, so the several events one save can raise lead to a single re-index in the batch.
  std::unordered_set<std::string> pending;
  std::unordered_map<std::string, int> failures;  // failed attempts of a path in a row
  std::optional<Clock::time_point> last_event;
  for (;;) {
    std::optional<fw::Event> event;
    {
      std::unique_lock lock(channel->mutex);
      if (channel->stop) break;
      // At most kWatchWait, and no longer than the quiet period still to go,
      // so a batch starts when the quiet period ends, not at the next wake.
      auto wait = std::chrono::duration_cast<Clock::duration>(kWatchWait);
      // With an event 500 ms ago, 150 ms of the 650 are left and the wait is 150 ms. With one 100
      // ms ago, 550 ms are left and the wait is capped at 200 ms. An overdue batch gives zero, not
      // a negative wait.
      if (!pending.empty() && last_event) {
        const auto due = *last_event + kWatchQuietPeriod - Clock::now();
        wait = std::clamp(due, Clock::duration::zero(), wait);
      }
      channel->wake.wait_for(lock, wait, [&] { return channel->stop || !channel->events.empty(); });
      if (channel->stop) break;
      if (!channel->events.empty()) {
        event = std::move(channel->events.front());
        channel->events.pop_front();
      }
    }
    if (event) {
      switch (event->kind) {
        case fw::EventKind::kCreate:
        case fw::EventKind::kModify:
        case fw::EventKind::kRemove:
        case fw::EventKind::kAny:
          for (const auto& p : event->paths)
            if (is_watched_note_path(p)) pending.insert(p.native());
          // Set even when none of the paths is watched, so activity elsewhere under the root also
          // puts off a waiting batch.
          last_event = Clock::now();
          break;
        default:
          break;
      }
    }
    if (!pending.empty() && last_event && Clock::now() - *last_event >= kWatchQuietPeriod) {
      // The batch is taken out first because failed paths are put back into pending while the loop
      // runs over it.
      auto batch = std::move(pending);
      pending.clear();
      std::vector<std::string> changed;
      changed.reserve(batch.size());
      for (const auto& p : batch) {
        if (reindex_changed_file(root, p, db->writer)) {
          // Success clears the count, so kWatchRetries applies to failures in a row.
          failures.erase(p);
        } else if (++failures[p] <= kWatchRetries) {
          pending.insert(p);  // again after the next quiet period
        } else {
          failures.erase(p);  // left to the next scan, which finds no fingerprint
        }
        // Paths that failed or needed no indexing are announced too, and a retried path is
        // announced again with its next batch.
        changed.push_back(path_text::path_to_text(fs::path(p)));
      }
      std::sort(changed.begin(), changed.end());
      try {
        if (emit_changed) emit_changed(changed);
      } catch (const std::exception& e) {
        watcher_log()->warn("Announcing a library change failed: {}", e.what());
      }
      last_event.reset();
      // Retries need a fresh start time: without one the batch condition would stay false until
      // some new event arrived.
      if (!pending.empty()) last_event = Clock::now();
    }
  }
  // Reached with the channel's mutex released, so a callback still running can take it, see stop
  // and return.
  watcher.reset();
}

}  // namespace

void start_watching(IndexWatcherState& state, const fs::path& canonical_root,
                    std::shared_ptr<db::DbState> db, LibraryChanged emit_changed) {
  const std::string root_text = path_text::path_to_text(canonical_root);
  {
    std::lock_guard lock(state.mutex);
    if (state.handle && ascii_iequal(state.handle->root_text, root_text)) return;
  }
  auto channel = std::make_shared<Channel>();
  std::unique_ptr<fw::Watcher> watcher;
  try {
    // The callback shares ownership of the channel, so the channel outlives whichever of watcher,
    // worker and handle goes first. It just queues the event, leaving database work to the worker.
    watcher = std::make_unique<fw::Watcher>(canonical_root, [channel](const fw::Event& e) {
      {
        std::lock_guard lock(channel->mutex);
        if (channel->stop) return;
        channel->events.push_back(e);
      }
      channel->wake.notify_one();
    });
  } catch (const std::exception& e) {
    throw Error(std::string(kWatchFolderFailed) + e.what());
  }
  auto handle = std::make_unique<IndexWatcherHandle>();
  handle->root_text = root_text;
  handle->channel = channel;
  // Events that arrive before the thread runs are already waiting in the channel.
  handle->worker = std::thread(index_watcher_thread, std::move(watcher), channel, canonical_root,
                               std::move(db), std::move(emit_changed));
  std::unique_ptr<IndexWatcherHandle> old;
  {
    std::lock_guard lock(state.mutex);
    old = std::move(state.handle);
    state.handle = std::move(handle);
  }
  // Joined outside the state's mutex, so a long last batch does not block other callers. Until it
  // ends, both watchers may be running.
  if (old) old->stop();
}

void stop_index_watcher(IndexWatcherState& state) {
  std::unique_ptr<IndexWatcherHandle> old;
  {
    std::lock_guard lock(state.mutex);
    old = std::move(state.handle);
  }
  if (old) old->stop();
}

}  // namespace quillora::index
