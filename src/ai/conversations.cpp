/*
 * Stores, lists and deletes AI conversations in the ai_conversations table through cached SQLite
 * statements on the caller's connection. Optional values travel as SQL NULL in the table and as
 * null in the JSON for the page. Saving tries an update first and falls back to an insert, so
 * callers must keep the id it returns.
 */
#include "ai/conversations.h"

#include "db/lenient_rows.h"

namespace quillora::ai::conversations {
namespace {

namespace lenient = db::lenient;

// Keeps the member in the object with the value null when there is nothing to show, rather than
// leaving it out.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}


// The one-argument bind sets NULL. SQLite bindings survive a statement reset, so an absent value
// is bound explicitly.
void bind_optional(SQLite::Statement& stmt, int index, const std::optional<std::string>& value) {
  if (value) stmt.bind(index, *value);
  else stmt.bind(index);
}

}  // namespace

void to_json(Json& j, const Conversation& c) {
  j = Json{{"id", c.id},
           {"note_id", or_null(c.note_id)},
           {"title", or_null(c.title)},
           {"messages", c.messages},
           {"model", or_null(c.model)},
           {"created_at", c.created_at},
           {"updated_at", c.updated_at}};
}

// Without a note the SQL has ?2 but no ?1; SQLite counts parameters by the highest number, so
// index 2 is valid in both forms. A negative limit means no limit in SQLite.
std::vector<Conversation> list(db::Connection& conn, const std::optional<std::string>& note_id, int limit) {
  std::string sql = "SELECT id, note_id, title, messages, model, created_at, updated_at FROM ai_conversations";
  if (note_id) sql += " WHERE note_id = ?1";
  // julianday compares points in time rather than text. A value it cannot read gives NULL, which
  // sorts last in descending order.
  sql += " ORDER BY julianday(updated_at) DESC LIMIT ?2";
  auto stmt = conn.prepare_cached(sql);
  if (note_id) stmt->bind(1, *note_id);
  stmt->bind(2, limit);
  std::vector<Conversation> out;
  lenient::for_each_lenient_row(*stmt, out, [](SQLite::Statement& r) {
    return Conversation{lenient::required_int(r, 0),  lenient::optional_text(r, 1), lenient::optional_text(r, 2),
                        lenient::required_text(r, 3), lenient::optional_text(r, 4), lenient::text_or(r, 5, ""),
                        lenient::text_or(r, 6, "")};
  });
  return out;
}

std::int64_t save(db::Connection& conn, const Fields& f, std::optional<std::int64_t> id) {
  // Both statements number these four fields alike, so one binder serves them. An update
  // overwrites all four, and an absent optional clears its column.
  auto bind_fields = [&](SQLite::Statement& stmt) {
    bind_optional(stmt, 1, f.note_id);
    bind_optional(stmt, 2, f.title);
    stmt.bind(3, f.messages);
    bind_optional(stmt, 4, f.model);
  };
  if (id) {
    auto update = conn.prepare_cached(
        "UPDATE ai_conversations SET note_id = ?1, title = ?2, messages = ?3, model = ?4, "
        "updated_at = datetime('now') WHERE id = ?5");
    bind_fields(*update);
    update->bind(5, static_cast<int64_t>(*id));
    // Zero changed rows means the id no longer exists; the insert below then creates a row whose
    // id may differ from the one passed in.
    if (update->exec() > 0) return *id;
  }
  auto insert = conn.prepare_cached("INSERT INTO ai_conversations (note_id, title, messages, model) VALUES (?1, ?2, ?3, ?4)");
  bind_fields(*insert);
  insert->exec();
  // Must be read before another insert on this connection replaces it.
  return conn.last_insert_rowid();
}

// An id that matches no row deletes nothing and is not reported.
void remove(db::Connection& conn, std::int64_t id) {
  auto stmt = conn.prepare_cached("DELETE FROM ai_conversations WHERE id = ?1");
  stmt->bind(1, static_cast<int64_t>(id));
  stmt->exec();
}

}  // namespace quillora::ai::conversations
