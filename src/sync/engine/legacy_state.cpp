/*
 * Keeps the sync bookkeeping in SQLite through the one shared writer connection. with_writer
 * supplies the locked connection, best_effort confines a failure to its statement, and read_pairs
 * and batch build the list readers and writers from them. The row helpers hold the SQL apart from
 * locking and transactions, so that a single-table batch and commit_round_tables can share them.
 * load_or_create_device_id stands apart: it locks by itself and reports failure by throwing.
 */
#include "sync/engine/legacy_state.h"

#include <mutex>
#include <optional>

#include "core/error.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/transaction.h"

namespace quillora::sync::engine {

namespace {

// Runs f(conn) under the writer mutex; nothing when the state is missing.
template <class F>
void with_writer(const RoundContext& ctx, F&& f) {
  // The cell is checked before the lock because the mutex lives in it; the connection is checked
  // after, so it cannot change under the mutex between test and use. Exceptions from f pass
  // through, which is why the callers catch inside their lambdas.
  if (!ctx.db || !ctx.db->writer) return;
  std::lock_guard lock(ctx.db->writer->mutex);
  if (!ctx.db->writer->connection) return;
  f(*ctx.db->writer->connection);
}

// Runs one statement, dropping its failure.
template <class F>
void best_effort(F&& f) {
  try {
    f();
  } catch (const std::exception&) {
  }
}

// One transaction around a batch; a failed BEGIN leaves each statement on its own.
template <class Items, class Each>
void batch(const RoundContext& ctx, const Items& items, Each&& each) {
  // An empty list returns before the mutex is taken, so it neither waits for the writer nor opens
  // a transaction.
  if (items.empty()) return;
  with_writer(ctx, [&](db::Connection& conn) {
    // The optional stays empty when BEGIN throws; the statements then commit one by one and the
    // final commit is skipped. With three items of which the second breaks a constraint, the first
    // and third are still written.
    std::optional<db::Transaction> tx;
    best_effort([&] { tx.emplace(conn); });
    for (const auto& item : items) best_effort([&] { each(conn, item); });
    if (tx) best_effort([&] { tx->commit(); });
  });
}

PathHashList read_pairs(const RoundContext& ctx, const std::string& sql) {
  PathHashList rows;
  with_writer(ctx, [&](db::Connection& conn) {
    try {
      auto stmt = conn.prepare_cached(sql);
      while (stmt->executeStep()) {
        // A row whose path or hash is NULL or not text is left out rather than returned with an
        // empty string. A hash stored as empty text is kept.
        if (!db::column_is_text(*stmt, 0) || !db::column_is_text(*stmt, 1)) continue;
        rows.emplace_back(stmt->getColumn(0).getString(), stmt->getColumn(1).getString());
      }
    } catch (const std::exception&) {
      // a failed preparation gives nothing; a failed step ends the reading
    }
  });
  return rows;
}

// The bind without a value sets NULL explicitly. SQLite keeps bindings when a statement is reset,
// so a reused statement must not depend on what was bound before.
void bind_optional(SQLite::Statement& stmt, int index, const std::optional<std::string>& value) {
  if (value)
    stmt.bind(index, *value);
  else
    stmt.bind(index);
}

// The statements of the batches, each on an open writer connection.
void save_state_row(db::Connection& conn, const std::pair<const std::string, std::string>& entry) {
  // The whole row is replaced, so synced_at moves forward even when the hash is unchanged.
  auto stmt = conn.prepare_cached(
      "INSERT OR REPLACE INTO sync_state (rel_path, last_hash, synced_at) VALUES (?1, ?2, datetime('now'))");
  stmt->bind(1, entry.first);
  stmt->bind(2, entry.second);
  stmt->exec();
}

void per_path_row(db::Connection& conn, const char* sql, const std::string& path) {
  auto stmt = conn.prepare_cached(sql);
  stmt->bind(1, path);
  stmt->exec();
}

void clear_intent_row(db::Connection& conn, const std::pair<std::string, std::string>& intent) {
  // The hash guards against a newer intent. If a round read hash A and the path was recorded again
  // with hash B meanwhile, this matches no row and the intent for B stays for a later round.
  auto stmt = conn.prepare_cached("DELETE FROM restored_log WHERE rel_path = ?1 AND last_hash = ?2");
  stmt->bind(1, intent.first);
  stmt->bind(2, intent.second);
  stmt->exec();
}

constexpr const char* kDeleteStateSql = "DELETE FROM sync_state WHERE rel_path = ?1";
constexpr const char* kMarkSyncedSql = "UPDATE deleted_log SET synced = 1 WHERE rel_path = ?1";
constexpr const char* kDeleteTombstoneSql = "DELETE FROM deleted_log WHERE rel_path = ?1";

}  // namespace

std::string load_or_create_device_id(const RoundContext& ctx) {
  if (!ctx.db || !ctx.db->writer) throw Error(std::string(kDbStateUnavailable));
  // One lock covers both the SELECT and the INSERT. Were it released between them, two threads
  // could both find no id and each create a different one.
  std::lock_guard lock(ctx.db->writer->mutex);
  if (!ctx.db->writer->connection) throw Error(std::string(kDbStateUnavailable));
  db::Connection& conn = *ctx.db->writer->connection;
  try {
    auto stmt = conn.prepare_cached("SELECT value FROM sync_v3_meta WHERE key = 'device_id'");
    // An error while reading falls through to the INSERT below. With a missing table, for example,
    // the INSERT fails as well, and that is the error the caller sees.
    if (stmt->executeStep() && db::column_is_text(*stmt, 0)) return stmt->getColumn(0).getString();
  } catch (const std::exception&) {
    // counts as missing
  }
  const std::string id = uuid::new_v4();
  try {
    auto stmt = conn.prepare_cached("INSERT INTO sync_v3_meta (key, value) VALUES ('device_id', ?1)");
    stmt->bind(1, id);
    stmt->exec();
  } catch (const SQLite::Exception& e) {
    throw Error(db::from_sqlite(e).what());
  }
  return id;
}

SyncStateMap load_sync_state(const RoundContext& ctx) {
  SyncStateMap state;
  // The returned list is a temporary that lives until the loop ends, so its strings can be moved
  // out. Should a path occur twice, the later row wins.
  for (auto& [path, hash] : read_pairs(ctx, "SELECT rel_path, last_hash FROM sync_state"))
    state[std::move(path)] = std::move(hash);
  return state;
}

void save_sync_state(const RoundContext& ctx, const SyncStateMap& state) {
  batch(ctx, state, save_state_row);
}

namespace {

// sql must take the path as its only parameter, ?1; it runs once per path within one batch.
void per_path(const RoundContext& ctx, const std::vector<std::string>& paths, const char* sql) {
  batch(ctx, paths, [sql](db::Connection& conn, const std::string& path) { per_path_row(conn, sql, path); });
}

}  // namespace

void delete_sync_state(const RoundContext& ctx, const std::vector<std::string>& paths) {
  per_path(ctx, paths, kDeleteStateSql);
}

PathHashList load_pending_tombstones(const RoundContext& ctx) {
  // A tombstone leaves this list in two ways: mark_tombstones_synced sets the flag and keeps the
  // row, delete_tombstones removes the row.
  return read_pairs(ctx, "SELECT rel_path, last_hash FROM deleted_log WHERE synced = 0");
}

void mark_tombstones_synced(const RoundContext& ctx, const std::vector<std::string>& paths) {
  per_path(ctx, paths, kMarkSyncedSql);
}

void delete_tombstones(const RoundContext& ctx, const std::vector<std::string>& paths) {
  per_path(ctx, paths, kDeleteTombstoneSql);
}

PathHashList load_restore_intents(const RoundContext& ctx) {
  return read_pairs(ctx, "SELECT rel_path, last_hash FROM restored_log");
}

void clear_restore_intents(const RoundContext& ctx, const PathHashList& intents) {
  batch(ctx, intents, clear_intent_row);
}

void commit_round_tables(const RoundContext& ctx, const RoundTables& tables) {
  // Uses the row helpers, not the public functions: each of those would take the mutex again and
  // open a transaction of its own.
  with_writer(ctx, [&](db::Connection& conn) {
    std::optional<db::Transaction> tx;
    best_effort([&] { tx.emplace(conn); });
    // The order decides when a path is in two lists. A path in both new_base_hashes and
    // cleared_base_hashes is saved first and then deleted, so it ends without a row; a tombstone
    // both synced and dropped ends deleted.
    for (const auto& path : tables.synced_tombstones) best_effort([&] { per_path_row(conn, kMarkSyncedSql, path); });
    for (const auto& entry : tables.new_base_hashes) best_effort([&] { save_state_row(conn, entry); });
    for (const auto& path : tables.cleared_base_hashes)
      best_effort([&] { per_path_row(conn, kDeleteStateSql, path); });
    for (const auto& path : tables.dropped_tombstones)
      best_effort([&] { per_path_row(conn, kDeleteTombstoneSql, path); });
    for (const auto& intent : tables.restore_intents) best_effort([&] { clear_intent_row(conn, intent); });
    if (tx) best_effort([&] { tx->commit(); });
  });
}

void record_pending_conflict(const RoundContext& ctx, std::string_view file_path,
                             std::optional<std::string> local_content,
                             std::optional<std::string> remote_content) {
  with_writer(ctx, [&](db::Connection& conn) {
    // Lookup and write share one hold of the mutex, so no other user of the writer can add a
    // pending record in between. If the lookup fails, pending stays empty and the second step
    // inserts a new record instead of updating one.
    std::optional<std::int64_t> pending;
    best_effort([&] {
      auto stmt = conn.prepare_cached(
          "SELECT id FROM sync_conflicts WHERE file_path = ?1 AND resolution = 'pending' ORDER BY id DESC LIMIT 1");
      stmt->bind(1, std::string(file_path));
      if (stmt->executeStep()) pending = db::column_int64(*stmt, 0);
    });
    best_effort([&] {
      if (pending) {
        auto stmt = conn.prepare_cached(
            "UPDATE sync_conflicts SET local_content = ?1, remote_content = ?2, created_at = datetime('now') "
            "WHERE id = ?3");
        bind_optional(*stmt, 1, local_content);
        bind_optional(*stmt, 2, remote_content);
        stmt->bind(3, *pending);
        stmt->exec();
      } else {
        auto stmt = conn.prepare_cached(
            "INSERT INTO sync_conflicts (file_path, local_content, remote_content, resolution) "
            "VALUES (?1, ?2, ?3, 'pending')");
        stmt->bind(1, std::string(file_path));
        bind_optional(*stmt, 2, local_content);
        bind_optional(*stmt, 3, remote_content);
        stmt->exec();
      }
    });
  });
}

std::optional<std::string> resolved_conflict_choice(const RoundContext& ctx, std::string_view file_path) {
  std::optional<std::string> choice;
  with_writer(ctx, [&](db::Connection& conn) {
    best_effort([&] {
      // Only the two plain choices match. Once mark_resolution_applied has turned "keep_local"
      // into "applied_keep_local", the row drops out of this query, so the same choice is not
      // returned again.
      auto stmt = conn.prepare_cached(
          "SELECT resolution FROM sync_conflicts WHERE file_path = ?1 "
          "AND resolution IN ('keep_local', 'keep_remote') AND resolved_at IS NOT NULL "
          "ORDER BY resolved_at DESC, id DESC LIMIT 1");
      stmt->bind(1, std::string(file_path));
      if (stmt->executeStep() && db::column_is_text(*stmt, 0)) choice = stmt->getColumn(0).getString();
    });
  });
  return choice;
}

void mark_resolution_applied(const RoundContext& ctx, std::string_view file_path, std::string_view resolution) {
  with_writer(ctx, [&](db::Connection& conn) {
    best_effort([&] {
      // Uses the same ordering as resolved_conflict_choice, so it reaches the row that was read
      // there. Matching the resolution as well protects a change of mind: if "keep_remote" was
      // chosen while "keep_local" was being applied, the newer row stays unapplied.
      auto stmt = conn.prepare_cached(
          "UPDATE sync_conflicts SET resolution = ?1 WHERE id = ("
          "SELECT id FROM sync_conflicts WHERE file_path = ?2 AND resolution = ?3 AND resolved_at IS NOT NULL "
          "ORDER BY resolved_at DESC, id DESC LIMIT 1)");
      stmt->bind(1, "applied_" + std::string(resolution));
      stmt->bind(2, std::string(file_path));
      stmt->bind(3, std::string(resolution));
      stmt->exec();
    });
  });
}

void log_sync_action(const RoundContext& ctx, std::string_view file_path,
                     std::optional<std::string_view> remote_path, std::string_view backend,
                     std::string_view action, std::string_view status,
                     std::optional<std::string> error_message, std::optional<std::string> file_hash) {
  with_writer(ctx, [&](db::Connection& conn) {
    best_effort([&] {
      // status is stored as given, but read_legacy_status matches exactly 'success' and 'failed'.
      // A row with another word shows up in the audit listing and in none of the counts.
      auto stmt = conn.prepare_cached(
          "INSERT INTO sync_log (file_path, remote_path, backend, action, status, error_message, file_hash) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      stmt->bind(1, std::string(file_path));
      bind_optional(*stmt, 2, remote_path ? std::optional<std::string>(*remote_path) : std::nullopt);
      stmt->bind(3, std::string(backend));
      stmt->bind(4, std::string(action));
      stmt->bind(5, std::string(status));
      bind_optional(*stmt, 6, error_message);
      bind_optional(*stmt, 7, file_hash);
      stmt->exec();
    });
  });
}

void to_json(Json& json, const SyncEventAuditRow& row) {
  json = Json{{"event_id", row.event_id},   {"device_id", row.device_id},
              {"sequence", row.sequence},   {"rel_path", row.rel_path},
              {"operation", row.operation}, {"status", row.status},
              {"created_at", row.created_at}, {"error", row.error ? Json(*row.error) : Json(nullptr)}};
}

SyncEventAuditRow make_sync_event_audit_row(std::int64_t id, std::string device_id, std::string rel_path,
                                            std::string operation, std::string status, std::string created_at,
                                            std::optional<std::string> error) {
  // The values are matched to the members by position, and most are strings, so reordering
  // SyncEventAuditRow would still compile and mix them up. Id 42 gives event_id "sync-log-42" and
  // sequence 42.
  return {"sync-log-" + std::to_string(id), std::move(device_id), id, std::move(rel_path), std::move(operation),
          std::move(status), std::move(created_at), std::move(error)};
}

}  // namespace quillora::sync::engine
