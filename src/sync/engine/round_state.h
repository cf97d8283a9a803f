// ManifestRoundState: everything one legacy manifest round has learnt and
// decided, filled phase by phase and discarded when the round returns.
//
// Keys of local_files, manifest and base_hashes are compared exactly as they
// are. The rel_path of a deleted-log entry, a tombstone or a restore intent
// goes through normalize_sync_path before each comparison and keeps its own
// text when written back. Hashes compare as texts. Only the round's commit
// makes any of it last: the two remote files from manifest and deleted_log,
// and the local tables from new_base_hashes, cleared_base_hashes,
// synced_tombstones, dropped_tombstones and restore_intents. The snapshots
// are never edited; they serve the re-check before the commit. The state
// belongs to the round's thread alone.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sync/engine/legacy_state.h"
#include "sync/engine/remote_metadata.h"
#include "sync/engine/round_context.h"
#include "sync/engine/sync_paths.h"
#include "sync/remote.h"
#include "sync/sync_result.h"

namespace quillora::sync::engine {

// What a round works on: the notes folder, the application handle and the store.
struct ManifestRoundInputs {
  std::filesystem::path notes_root;
  const RoundContext& ctx;
  const remote::RemoteBackend& backend;
  // The backend value of every sync_log row: "webdav", "onedrive" or "baidu".
  std::string store;
};

struct ManifestRoundState {
  SyncResult result;
  SyncStateMap base_hashes;
  LocalSnapshot local_files;
  std::unordered_map<std::string, std::string> manifest;
  std::unordered_map<std::string, std::string> manifest_snapshot;
  std::vector<DeleteEntry> deleted_log;
  std::vector<DeleteEntry> deleted_log_snapshot;
  PathHashList restore_intents;
  std::unordered_set<std::string> restored_paths;
  PathHashList pending_tombstones;
  std::unordered_set<std::string> tombstone_paths;
  std::unordered_set<std::string> stale_deletions;
  SyncStateMap new_base_hashes;
  std::vector<std::string> synced_tombstones;
  std::vector<std::string> cleared_base_hashes;
  std::vector<std::string> dropped_tombstones;

  // True when an entry of deleted_log, in its current state, has this key.
  bool deleted_log_has(std::string_view key) const {
    for (const auto& entry : deleted_log)
      if (normalize_sync_path(entry.rel_path) == key) return true;
    return false;
  }
};

}  // namespace quillora::sync::engine
