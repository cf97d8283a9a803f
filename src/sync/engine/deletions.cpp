/*
 * Carries deletions both ways between the library and the remote, working on one shared
 * ManifestRoundState. The tombstone pass adds to deleted_log and erases keys from the manifest,
 * the stale pass prunes that log against the changed manifest and the local scan, and the last
 * pass deletes the local files named by what is left, so the order cannot be swapped. An error
 * while deleting one file is recorded in state.result and the loop goes on to the next.
 */
#include "sync/engine/deletions.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>

#include "core/error.h"
#include "core/error_text.h"
#include "core/time.h"
#include "db/database.h"
#include "library/note_repository.h"
#include "sync/engine/download_commit.h"
#include "sync/engine/index_refresh.h"
#include "sync/engine/transfers.h"

namespace quillora::sync::engine {

namespace fs = std::filesystem;
using local_operation::RoundFrame;

namespace {

void log_row(const ManifestRoundInputs& in, std::string_view key, std::string_view action, std::string_view status,
             std::optional<std::string> message = std::nullopt) {
  log_sync_action(in.ctx, key, std::nullopt, in.store, action, status, std::move(message), std::nullopt);
}

// A key already in the log keeps its first time and hash, so a tombstone seen again adds no second
// entry.
void append_entry(ManifestRoundState& state, const std::string& key, const std::string& hash) {
  if (state.deleted_log_has(key)) return;
  state.deleted_log.push_back({key, time::rfc3339_utc(std::chrono::system_clock::now()), hash});
}

void tombstones_to_remote(RoundFrame& frame, const ManifestRoundInputs& in, ManifestRoundState& state) {
  for (const auto& [rel_path, last_hash] : state.pending_tombstones) {
    const std::string key = normalize_sync_path(rel_path);
    std::optional<std::string> m;
    if (const auto it = state.manifest.find(key); it != state.manifest.end()) m = it->second;
    // With last_hash "a1", a manifest hash "a1" is unchanged and "b2" is changed. An empty
    // last_hash against any manifest hash counts as changed, since nothing shows the copies are
    // equal. A key the manifest lacks is not changed, so the deletion goes ahead with m empty.
    const bool remote_changed = m && (last_hash.empty() || last_hash != *m);
    // The tombstone rows are matched by their own text, the key may differ.
    if (state.local_files.contains(key) || remote_changed) {
      state.dropped_tombstones.push_back(rel_path);
      continue;
    }
    // The log entry and the manifest change come before the remote call and stay when it throws.
    // Only a finished deletion puts the path into synced_tombstones and cleared_base_hashes.
    append_entry(state, key, last_hash);
    state.manifest.erase(key);
    try {
      delete_remote_file(frame, in.backend, key, m);
      log_row(in, key, "delete_remote_by_tombstone", "success");
      state.cleared_base_hashes.push_back(key);
      state.synced_tombstones.push_back(rel_path);
    } catch (const std::exception& e) {
      // A store failure keeps its own kind in the result; any other exception is filed as kOther.
      const auto* store = dynamic_cast<const StoreFailed*>(&e);
      state.result.add_error(
          {store ? store->kind() : StoreErrorKind::kOther, "删除云端文件 " + key + " 失败，将重试: " + e.what()});
      log_row(in, key, "delete_remote_by_tombstone", "failed", e.what());
    }
  }
}

void drop_stale_entries(ManifestRoundState& state) {
  state.stale_deletions.clear();
  for (const auto& entry : state.deleted_log) {
    const std::string key = normalize_sync_path(entry.rel_path);
    // The manifest decides first: an entry "a1" whose manifest hash is also "a1" stays, and the
    // local file is not looked at here, even if it holds "b2".
    if (const auto it = state.manifest.find(key); it != state.manifest.end()) {
      if (entry.hash.empty() || entry.hash != it->second) state.stale_deletions.insert(key);
      continue;
    }
    // Reached only for keys the manifest lacks. Entry "a1" with local "a1" stays and may delete
    // the file; local "b2" or an empty entry hash makes it stale. Keys in tombstone_paths are
    // exempt.
    const auto local = state.local_files.find(key);
    if (local != state.local_files.end() && !state.tombstone_paths.contains(key) &&
        (entry.hash.empty() || entry.hash != local->second))
      state.stale_deletions.insert(key);
  }
  // Matching goes by normalized key, so if one of several entries for a key is stale, all of them
  // go.
  std::erase_if(state.deleted_log, [&](const DeleteEntry& entry) {
    return state.stale_deletions.contains(normalize_sync_path(entry.rel_path));
  });
}

// lstat looks at the entry itself, so a link whose target is gone still exists here.
bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Throws quillora::Error with the text of the failed step.
void delete_local(const ManifestRoundInputs& in, const fs::path& path, const std::string& key) {
  if (is_markdown_note(path)) {
    if (!in.ctx.db || !in.ctx.db->writer) throw Error("database state unavailable");
    std::lock_guard lock(in.ctx.db->writer->mutex);
    if (!in.ctx.db->writer->connection) throw Error("database state unavailable");
    note_repository::trash_note(*in.ctx.db->writer->connection, path, in.notes_root, std::nullopt);
    return;
  }
  // A backup that throws leaves the file in place, because the removal below is then not reached.
  backup_before_overwrite(path, key);
  std::error_code ec;
  // remove returns false with no error when the file is already gone, and that counts as done.
  if (!fs::remove(path, ec) && ec) throw Error(error_text::io_errno(ec.value()));
}

// The file still holds the deleted content: listed by the scan with the
// entry's hash, and hashed again now with the same result.
bool holds_deleted_content(const ManifestRoundState& state, const std::string& key, const DeleteEntry& entry,
                           const fs::path& path) {
  if (entry.hash.empty()) return false;
  const auto local = state.local_files.find(key);
  if (local == state.local_files.end() || local->second != entry.hash) return false;
  // The scan's hash may be outdated by now, so the file is read again; one that cannot be read
  // counts as not matching and is kept.
  try {
    return hash_file(path) == entry.hash;
  } catch (const std::exception&) {
    return false;
  }
}

std::uint32_t apply_remote_deletions(const ManifestRoundInputs& in, ManifestRoundState& state) {
  std::uint32_t deleted = 0;
  // The loop runs over a reordered copy; state.deleted_log keeps its own order.
  for (const auto& entry : notes_first(state.deleted_log)) {
    const std::string key = normalize_sync_path(entry.rel_path);
    // Checked before the skips below, so a refused path is reported even when no such file exists.
    auto target = resolve_remote_deletion_target(in.notes_root, key);
    if (!target) {
      state.result.errors.push_back(target.error());
      continue;
    }
    if (state.tombstone_paths.contains(key)) continue;
    if (!exists_no_follow(*target)) continue;
    if (!holds_deleted_content(state, key, entry, *target)) continue;
    try {
      delete_local(in, *target, key);
      ++state.result.deleted_remote;
      // Counts this call only; a value above zero tells propagate_deletions that its scan is
      // outdated.
      ++deleted;
      log_row(in, key, "delete_by_remote", "success");
    } catch (const std::exception& e) {
      state.result.errors.push_back("删除本地文件 " + key + " 失败: " + e.what());
      log_row(in, key, "delete_by_remote", "failed", e.what());
    }
  }
  return deleted;
}

}  // namespace

// For example, image, note 1, text, note 2 becomes note 1, note 2, image, text.
std::vector<DeleteEntry> notes_first(std::vector<DeleteEntry> entries) {
  std::stable_partition(entries.begin(), entries.end(), [](const DeleteEntry& entry) {
    return is_markdown_note(fs::path(normalize_sync_path(entry.rel_path)));
  });
  return entries;
}

bool propagate_deletions(RoundFrame& frame, const ManifestRoundInputs& in, ManifestRoundState& state) {
  tombstones_to_remote(frame, in, state);
  drop_stale_entries(state);
  if (apply_remote_deletions(in, state) == 0) return true;
  try {
    // The old scan still lists the files just deleted. It is replaced only when the new scan
    // returns, so a throw leaves the old list in state.
    state.local_files = scan_local_files(in.notes_root);
  } catch (const std::exception& e) {
    state.result.errors.push_back(e.what());
    return false;
  }
  return true;
}

}  // namespace quillora::sync::engine
