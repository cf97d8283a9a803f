/*
 * Answers questions about the sync tables with plain queries on the writer connection.
 * read_legacy_status gathers single values through query_text and count32, where a failure costs
 * just that value, while list_sync_event_audit reads whole rows and gives up on the first error.
 * Each holds the writer mutex during its queries, so the values of one answer are not mixed with
 * writes made through that connection.
 */
#include "sync/engine/legacy_status.h"

#include <limits>
#include <mutex>

#include "core/error.h"
#include "db/database.h"
#include "sync/engine/status_form.h"

namespace quillora::sync::engine {

namespace {

// A NULL ?2 selects all rows. With a target, the second test makes an empty target id select
// nothing, not the rows that have no target. The reader below fetches columns by position, so the
// order here must match it.
constexpr const char* kAuditSql =
    "SELECT printf('sync-log-%d', id), "
    "COALESCE((SELECT value FROM sync_v3_meta WHERE key = 'device_id'), ''), "
    "id, file_path, action, status, created_at, error_message FROM sync_log "
    "WHERE ?2 IS NULL OR (target_id = ?2 AND target_id <> '') ORDER BY id DESC LIMIT ?1";

std::optional<std::string> query_text(db::Connection& conn, const std::string& sql) {
  // No row, a NULL column and a failed query all give nullopt, so a caller cannot tell them apart.
  try {
    auto st = conn.prepare_cached(sql);
    if (!st->executeStep()) return std::nullopt;
    return db::column_text_or_null(*st, 0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::uint32_t count32(db::Connection& conn, std::string_view sql) {
  // A bare cast would keep the low 32 bits and turn 4294967296 into 0.
  const std::uint64_t n = query_count(conn, sql);
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

db::ConnectionCell& writer_of(const RoundContext& ctx) {
  if (!ctx.db || !ctx.db->writer) throw Error(std::string(kDbStateUnavailable));
  return *ctx.db->writer;
}

}  // namespace

void to_json(Json& json, const LegacyStatus& status) {
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  json = Json::object();
  json["device_id"] = status.device_id;
  json["tracked_files"] = status.tracked_files;
  json["successful_operations"] = status.successful_operations;
  json["failed_operations"] = status.failed_operations;
  json["pending_conflicts"] = status.pending_conflicts;
  json["last_success_at"] = opt(status.last_success_at);
  json["last_error"] = opt(status.last_error);
}

LegacyStatus read_legacy_status(const RoundContext& ctx) {
  LegacyStatus out;
  // Must run before the lock below, since it takes the same mutex itself. The mutex is free for a
  // moment afterwards, so the connection is checked again once it is held.
  out.device_id = load_or_create_device_id(ctx);
  db::ConnectionCell& cell = writer_of(ctx);
  std::lock_guard lock(cell.mutex);
  if (!cell.connection) throw Error(std::string(kDbStateUnavailable));
  db::Connection& conn = *cell.connection;
  out.last_success_at =
      query_text(conn, "SELECT created_at FROM sync_log WHERE status = 'success' ORDER BY id DESC LIMIT 1");
  // A later success does not clear this. Failed rows without a message are passed over, so
  // failed_operations can be above 0 while last_error is absent.
  out.last_error = query_text(conn,
                              "SELECT error_message FROM sync_log WHERE status = 'failed' AND error_message IS NOT "
                              "NULL ORDER BY id DESC LIMIT 1");
  out.tracked_files = count32(conn, "SELECT COUNT(*) FROM sync_state");
  out.successful_operations = count32(conn, "SELECT COUNT(*) FROM sync_log WHERE status = 'success'");
  out.failed_operations = count32(conn, "SELECT COUNT(*) FROM sync_log WHERE status = 'failed'");
  out.pending_conflicts = count32(conn, "SELECT COUNT(*) FROM sync_conflicts WHERE resolution = 'pending'");
  return out;
}

std::vector<SyncEventAuditRow> list_sync_event_audit(const RoundContext& ctx, std::uint32_t limit,
                                                     const std::optional<std::string>& target_id) {
  db::ConnectionCell& cell = writer_of(ctx);
  std::lock_guard lock(cell.mutex);
  if (!cell.connection) throw Error(std::string(kDbStateUnavailable));
  std::vector<SyncEventAuditRow> rows;
  try {
    auto st = cell.connection->prepare_cached(kAuditSql);
    // Widening keeps the largest limit, 4294967295, positive. SQLite reads a negative LIMIT as no
    // limit at all.
    st->bind(1, static_cast<std::int64_t>(limit));
    if (target_id) {
      st->bind(2, *target_id);
    } else {
      st->bind(2);
    }
    while (st->executeStep()) {
      const std::int64_t id = db::column_int64(*st, 2);
      // Throwing drops the rows gathered so far. Because the order is descending, negative ids
      // come last and are met only if the limit reaches down to them.
      if (id < 0) throw Error("invalid sync_log id: " + std::to_string(id));
      rows.push_back(make_sync_event_audit_row(id, db::column_text(*st, 1), db::column_text(*st, 3),
                                               db::column_text(*st, 4), db::column_text(*st, 5),
                                               db::column_text(*st, 6), db::column_text_or_null(*st, 7)));
    }
  } catch (const Error&) {
    // Lets the id error above pass unchanged; the handler after it wraps the remaining exceptions
    // as Error with their own text.
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  return rows;
}

}  // namespace quillora::sync::engine
