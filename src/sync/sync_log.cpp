/*
 * Keeps the sync log table: rows are appended one at a time, listed newest first for one target or
 * for all, and cleared together. Columns are matched by position, both in the bind numbers and in
 * the row reader. A change to a statement's column list must therefore be made there too.
 */
#include "sync/sync_log.h"

#include "db/lenient_rows.h"

namespace quillora::sync::sync_log {
namespace {

namespace lenient = db::lenient;

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}


template <class T>
void bind_optional(SQLite::Statement& stmt, int index, const std::optional<T>& value) {
  // An empty optional is bound as SQL NULL, which the list query tests to mean all targets.
  if (value) stmt.bind(index, *value);
  else stmt.bind(index);
}

}  // namespace

void to_json(Json& j, const LogRow& row) {
  j = Json{{"id", row.id},
           {"file_path", row.file_path},
           {"remote_path", or_null(row.remote_path)},
           {"backend", row.backend},
           {"action", row.action},
           {"status", row.status},
           {"error_message", or_null(row.error_message)},
           {"file_hash", or_null(row.file_hash)},
           {"version", row.version},
           {"created_at", row.created_at}};
}

std::vector<LogRow> list(db::Connection& conn, int limit, const std::optional<std::string>& target) {
  // An empty target text matches no row because of target_id<>''. LIMIT counts rows before
  // unreadable ones are dropped, so the result can be shorter than the limit although older rows
  // exist.
  auto stmt = conn.prepare_cached(
      "SELECT id, file_path, remote_path, backend, action, status, error_message, file_hash, version, created_at "
      "FROM sync_log WHERE (?2 IS NULL OR (target_id=?2 AND target_id<>'')) ORDER BY id DESC LIMIT ?1");
  stmt->bind(1, limit);
  bind_optional(*stmt, 2, target);
  std::vector<LogRow> out;
  lenient::for_each_lenient_row(*stmt, out, [](SQLite::Statement& r) {
    return LogRow{lenient::required_int(r, 0),       lenient::required_text(r, 1),   lenient::optional_text(r, 2),
                  lenient::text_or(r, 3, "unknown"), lenient::required_text(r, 4),   lenient::required_text(r, 5),
                  lenient::optional_text(r, 6),      lenient::optional_text(r, 7),   lenient::required_int(r, 8),
                  lenient::text_or(r, 9, "")};
  });
  return out;
}

std::int64_t append(db::Connection& conn, const NewEntry& e) {
  // Columns not named here, such as version and created_at, get the table's defaults.
  auto stmt = conn.prepare_cached(
      "INSERT INTO sync_log (file_path, remote_path, backend, action, status, error_message, file_hash) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  stmt->bind(1, e.file_path);
  bind_optional(*stmt, 2, e.remote_path);
  stmt->bind(3, e.backend);
  stmt->bind(4, e.action);
  stmt->bind(5, e.status);
  bind_optional(*stmt, 6, e.error_message);
  bind_optional(*stmt, 7, e.file_hash);
  stmt->exec();
  // Must be read before another insert on this connection changes the value.
  return conn.last_insert_rowid();
}

void clear(db::Connection& conn) { conn.execute_batch("DELETE FROM sync_log"); }

}  // namespace quillora::sync::sync_log
