// The index watcher: one worker thread per watched notes root that collects
// changed paths from recursive change notifications, waits until they have
// been quiet for kWatchQuietPeriod, then re-indexes each changed note (row,
// backlinks, knowledge metadata, fingerprint) or drops the rows of a file
// that is gone, and emits "quillora-library-changed" after every batch with
// the batch's changed paths (LibraryChanged).
//
// IndexWatcherState holds at most one watcher; a start for the same root
// (ASCII case ignored) changes nothing, a start for another root builds the
// new watcher first, swaps it in, and then stops the old one. The state's
// mutex is held only for the check and the swap. The worker takes the
// writer connection's mutex once per changed path and no other lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace quillora::index {

inline constexpr std::string_view kLibraryChangedEvent = "quillora-library-changed";
inline constexpr std::string_view kWatchNotCurrentLibrary = "监听目录必须是当前笔记库";
inline constexpr std::string_view kWatcherCreateFailed = "创建笔记监听器失败: ";
inline constexpr std::string_view kWatchFolderFailed = "监听笔记目录失败: ";
inline constexpr std::chrono::milliseconds kWatchWait{200};
inline constexpr std::chrono::milliseconds kWatchQuietPeriod{650};

struct IndexWatcherHandle;

// What one batch changed: every path reported in it (notes, other files and
// folders), sorted, as path text.
using LibraryChanged = std::function<void(const std::vector<std::string>& paths)>;

struct IndexWatcherState {
  IndexWatcherState();
  ~IndexWatcherState();
  std::mutex mutex;
  std::unique_ptr<IndexWatcherHandle> handle;
};

// Starts (or keeps) the watcher for the canonical root. Throws
// quillora::Error with kWatchFolderFailed and the system's text when the
// folder cannot be watched; the state is then as before.
void start_watching(IndexWatcherState& state, const std::filesystem::path& canonical_root,
                    std::shared_ptr<db::DbState> db, LibraryChanged emit_changed);

// Stops the current watcher, if any, and waits for its thread.
void stop_index_watcher(IndexWatcherState& state);

// False for paths through a ".trash" or "assets" folder and for the side
// files of atomic writes (own_names).
bool is_watched_note_path(const std::filesystem::path& path);

// A path whose rows could not be brought in step is tried again after the
// next quiet period, this many times at most.
inline constexpr int kWatchRetries = 3;

// Brings one changed path's rows in step with the file (note_index::index_note,
// or the rows and fingerprint of a file that is gone dropped together). False
// when that failed (the failure is logged; no fingerprint is recorded).
bool reindex_changed_file(const std::filesystem::path& root, const std::filesystem::path& path,
                          const db::SharedConnection& writer);

}  // namespace quillora::index
