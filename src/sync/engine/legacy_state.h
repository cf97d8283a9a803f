// The legacy protocol's local memory: the device id, base hashes, deletion
// tombstones, restore intents, conflict records and history rows, in the
// tables sync_v3_meta, sync_state, deleted_log, restored_log, sync_conflicts
// and sync_log; and SyncEventAuditRow, a history row as the front end sees it.
//
// Every operation takes the writer connection's mutex from its first
// statement to its last, so it must not be called while the caller holds it.
// Reads go through the writer too. All of them are best effort except
// load_or_create_device_id: a missing database state or a database error
// makes a writer do nothing and a reader give what it has read (empty at
// worst), without a log entry. A batch runs in one transaction (the database
// is synchronous=FULL, so one commit per element would cost one flush each);
// a failing statement skips only itself. Paths are sync paths, hashes
// lowercase hex SHA-256; conflict rows keep target_id at its default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.h"
#include "sync/engine/round_context.h"

namespace quillora::sync::engine {

inline constexpr std::string_view kDbStateUnavailable = "数据库状态不可用";
inline constexpr std::string_view kKeepLocal = "keep_local";
inline constexpr std::string_view kKeepRemote = "keep_remote";

using SyncStateMap = std::unordered_map<std::string, std::string>;
// (rel_path, last_hash); an empty hash when none was recorded.
using PathHashList = std::vector<std::pair<std::string, std::string>>;

// The stored id, or a fresh lowercase v4 UUID stored now. Throws
// quillora::Error: kDbStateUnavailable, or the database's own message when
// storing the new id fails (nothing is stored; the next call tries again).
std::string load_or_create_device_id(const RoundContext& ctx);

SyncStateMap load_sync_state(const RoundContext& ctx);
// Adds or replaces rows (synced_at now); paths absent from the map keep theirs.
void save_sync_state(const RoundContext& ctx, const SyncStateMap& state);
void delete_sync_state(const RoundContext& ctx, const std::vector<std::string>& paths);

// Tombstones not yet synced.
PathHashList load_pending_tombstones(const RoundContext& ctx);
void mark_tombstones_synced(const RoundContext& ctx, const std::vector<std::string>& paths);
void delete_tombstones(const RoundContext& ctx, const std::vector<std::string>& paths);

PathHashList load_restore_intents(const RoundContext& ctx);
// Deletes an intent only while its stored hash is still the one given.
void clear_restore_intents(const RoundContext& ctx, const PathHashList& intents);

// What a committing legacy round writes to its tables.
struct RoundTables {
  const std::vector<std::string>& synced_tombstones;
  const SyncStateMap& new_base_hashes;
  const std::vector<std::string>& cleared_base_hashes;
  const std::vector<std::string>& dropped_tombstones;
  const PathHashList& restore_intents;
};
// mark_tombstones_synced, save_sync_state, delete_sync_state,
// delete_tombstones and clear_restore_intents, in this order, in one
// transaction: a process that dies half-way leaves all of them or none.
// Each statement stays best effort.
void commit_round_tables(const RoundContext& ctx, const RoundTables& tables);

// Refreshes the newest pending record of the path in place, or inserts one;
// absent contents are stored as NULL.
void record_pending_conflict(const RoundContext& ctx, std::string_view file_path,
                             std::optional<std::string> local_content,
                             std::optional<std::string> remote_content);
// The latest choice the user made for the path ("keep_local" or
// "keep_remote", resolved_at set; latest resolved_at, then highest id).
std::optional<std::string> resolved_conflict_choice(const RoundContext& ctx, std::string_view file_path);
// Prefixes that choice's resolution with "applied_".
void mark_resolution_applied(const RoundContext& ctx, std::string_view file_path,
                             std::string_view resolution);

void log_sync_action(const RoundContext& ctx, std::string_view file_path,
                     std::optional<std::string_view> remote_path, std::string_view backend,
                     std::string_view action, std::string_view status,
                     std::optional<std::string> error_message, std::optional<std::string> file_hash);

// One sync_log row for the audit listing.
struct SyncEventAuditRow {
  std::string event_id;   // "sync-log-" + id
  std::string device_id;  // empty when none was created yet
  std::int64_t sequence = 0;
  std::string rel_path;
  std::string operation;
  std::string status;
  std::string created_at;
  std::optional<std::string> error;

  bool operator==(const SyncEventAuditRow&) const = default;
};
void to_json(Json& json, const SyncEventAuditRow& row);
SyncEventAuditRow make_sync_event_audit_row(std::int64_t id, std::string device_id, std::string rel_path,
                                            std::string operation, std::string status, std::string created_at,
                                            std::optional<std::string> error);

}  // namespace quillora::sync::engine
