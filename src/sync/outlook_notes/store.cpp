/*
 * Stores the sync state of Outlook notes in two SQLite tables and reads it back. The read
 * functions and the enabled and error writes create the tables first; save_outlook_delta,
 * upsert_note_link and delete_note_link do not, so the tables must already exist when those run.
 * Statements run inside guarded, which turns exceptions into error text. A link's remote copy is
 * kept as JSON: upsert_note_link serialises it, visit_note_links hands it out as plain text, and
 * load_note_links has the collected rows decoded together at the end.
 */
#include "sync/outlook_notes/store.h"

#include "sync/engine/status_form.h"

#include "core/hash.h"
#include "core/path_text.h"
#include "core/time.h"
#include "db/note_paths.h"

namespace quillora::sync::outlook_notes {

using cloud_office::OutlookNote;
using cloud_office::read_outlook_note_text;
using cloud_office::write_outlook_note;

namespace {

// SQLite treats NULLs as distinct in a UNIQUE constraint, so a scope can hold many links whose
// remote_id is still NULL, while a real remote id appears at most once per scope.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS outlook_notes_state (\n"
    "        scope TEXT PRIMARY KEY, delta TEXT, enabled INTEGER NOT NULL DEFAULT 0,\n"
    "        last_success TEXT, last_error TEXT);\n"
    "        CREATE TABLE IF NOT EXISTS outlook_notes_links (\n"
    "        scope TEXT NOT NULL, local_id TEXT NOT NULL, path TEXT NOT NULL,\n"
    "        remote_id TEXT, baseline TEXT NOT NULL, remote_json TEXT,\n"
    "        PRIMARY KEY(scope,local_id), UNIQUE(scope,remote_id));";

// Updates only its own column on conflict, so switching sync on or off keeps the cursor, the last
// success and the last error.
constexpr const char* kSetEnabled =
    "INSERT INTO outlook_notes_state(scope,enabled) VALUES(?1,?2) ON CONFLICT(scope) DO UPDATE SET "
    "enabled=excluded.enabled";
constexpr const char* kSetError =
    "INSERT INTO outlook_notes_state(scope,last_error) VALUES(?1,?2) ON CONFLICT(scope) DO UPDATE SET "
    "last_error=excluded.last_error";
// Leaves enabled out, so an existing flag survives; a row first created here gets the default 0.
constexpr const char* kSaveDelta =
    "INSERT INTO outlook_notes_state(scope,delta,last_success,last_error) VALUES(?1,?2,datetime('now'),NULL)\n"
    "        ON CONFLICT(scope) DO UPDATE SET "
    "delta=excluded.delta,last_success=excluded.last_success,last_error=NULL";
constexpr const char* kLoadDelta = "SELECT delta FROM outlook_notes_state WHERE scope=?1";
constexpr const char* kLoadLinks =
    "SELECT local_id,path,remote_id,baseline,remote_json FROM outlook_notes_links WHERE scope=?1";
// The first clause updates the row of the same local note, the second takes over a row found by
// its remote id. With a row (A, r1) stored and no row for B, writing (B, r1) turns that row into
// B's instead of adding another.
constexpr const char* kUpsertLink =
    "INSERT INTO outlook_notes_links(scope,local_id,path,remote_id,baseline,remote_json) "
    "VALUES(?1,?2,?3,?4,?5,?6)\n"
    "        ON CONFLICT(scope,local_id) DO UPDATE SET "
    "path=excluded.path,remote_id=excluded.remote_id,baseline=excluded.baseline,remote_json=excluded.remote_json\n"
    "        ON CONFLICT(scope,remote_id) DO UPDATE SET "
    "local_id=excluded.local_id,path=excluded.path,baseline=excluded.baseline,remote_json=excluded.remote_json";
constexpr const char* kDeleteLink = "DELETE FROM outlook_notes_links WHERE scope=?1 AND local_id=?2";
constexpr const char* kStateRow = "SELECT enabled,last_success,last_error FROM outlook_notes_state WHERE scope=?1";
constexpr const char* kCountLinks = "SELECT COUNT(*) FROM outlook_notes_links WHERE scope=?1";
// Joins by note id and filters by the note's current path, so it does not rely on the path copied
// into the link. With links in several scopes, LIMIT 1 takes one of them in no set order.
constexpr const char* kDates =
    "SELECT l.remote_json FROM outlook_notes_links l JOIN notes n ON n.id=l.local_id WHERE n.file_path=?1 AND "
    "l.remote_json IS NOT NULL LIMIT 1";

// Runs f, turning database failures into their message text.
template <class F>
auto guarded(F&& f) -> std::expected<decltype(f()), std::string> {
  try {
    // A void f gives no value to wrap, so success is returned separately; in both branches an
    // exception lands in the catch below.
    if constexpr (std::is_void_v<decltype(f())>) {
      db::translate_errors(f);
      return {};
    } else {
      return db::translate_errors(f);
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void run_write(db::Connection& connection, const char* sql, const auto& bind) {
  SQLite::Statement stmt(connection.sqlite(), sql);
  bind(stmt);
  stmt.exec();
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json status_to_json(const OutlookNotesStatus& s) {
  Json out = Json::object();
  out["backend"] = optional_text(s.backend);
  out["email"] = optional_text(s.email);
  out["folder"] = optional_text(s.folder);
  out["enabled"] = s.enabled;
  out["tracked"] = s.tracked;
  out["last_success"] = optional_text(s.last_success);
  out["last_error"] = optional_text(s.last_error);
  return out;
}

Json dates_to_json(const OutlookNoteDates& d) {
  Json out = Json::object();
  out["created_at"] = optional_text(d.created_at);
  out["modified_at"] = optional_text(d.modified_at);
  return out;
}

std::string outlook_account_key(std::string_view backend, std::string_view account_id) {
  // The prefix keeps the two channels apart: account "42" gives "mail-notes:42" here and "42"
  // otherwise, so their scopes, cursors and links differ too.
  if (backend == "mail_notes") return "mail-notes:" + std::string(account_id);
  return std::string(account_id);
}

// The root is part of the scope, so the same account under another notes root starts with no
// cursor and no links, while the rows of the earlier root stay untouched.
std::string outlook_state_scope(std::string_view account_key, const std::filesystem::path& notes_root) {
  return std::string(account_key) + ":" + hash::sha256_hex(path_text::path_to_text(notes_root));
}

StoreDone ensure_outlook_schema(db::Connection& connection) {
  return guarded([&] { connection.execute_batch(kSchema); });
}

StoreDone set_outlook_enabled(db::Connection& connection, const std::string& scope, bool enabled) {
  if (auto s = ensure_outlook_schema(connection); !s) return s;
  return guarded([&] {
    run_write(connection, kSetEnabled, [&](SQLite::Statement& st) {
      st.bind(1, scope);
      st.bind(2, enabled ? 1 : 0);
    });
  });
}

StoreDone set_outlook_error(db::Connection& connection, const std::string& scope, const std::string& message) {
  if (auto s = ensure_outlook_schema(connection); !s) return s;
  return guarded([&] {
    run_write(connection, kSetError, [&](SQLite::Statement& st) {
      st.bind(1, scope);
      st.bind(2, message);
    });
  });
}

StoreDone save_outlook_delta(db::Connection& connection, const std::string& scope, const std::string& cursor) {
  return guarded([&] {
    run_write(connection, kSaveDelta, [&](SQLite::Statement& st) {
      st.bind(1, scope);
      st.bind(2, cursor);
    });
  });
}

StoreResult<std::optional<std::string>> load_outlook_delta(db::Connection& connection, const std::string& scope) {
  if (auto s = ensure_outlook_schema(connection); !s) return std::unexpected(s.error());
  return guarded([&]() -> std::optional<std::string> {
    auto stmt = connection.prepare_cached(kLoadDelta);
    stmt->bind(1, scope);
    // No row and a row with a NULL cursor both come back as none; the second happens when
    // set_outlook_enabled or set_outlook_error created the row before any cursor was saved.
    if (!stmt->executeStep()) return std::nullopt;
    return db::column_text_or_null(*stmt, 0);
  });
}

StoreResult<std::vector<NoteLink>> load_note_links(db::Connection& connection, const std::string& scope) {
  std::vector<engine::NoteLinkRow> rows;
  // The rows are only collected here and decoded after the query has ended. This callback returns
  // success for each row, so a failure in listed comes from the schema step or the query.
  auto listed = visit_note_links(connection, scope, [&](NoteLink link, std::optional<std::string> remote) -> StoreDone {
    rows.push_back({std::move(link.local_id), std::move(link.path), std::move(link.remote_id),
                    std::move(link.baseline), std::move(remote)});
    return {};
  });
  if (!listed) return std::unexpected(listed.error());
  return engine::decode_note_link_rows(std::move(rows));
}

StoreDone visit_note_links(db::Connection& connection, const std::string& scope,
                           const std::function<StoreDone(NoteLink, std::optional<std::string>)>& visit) {
  if (auto s = ensure_outlook_schema(connection); !s) return s;
  // Results are nested: the outer one carries a database failure or an exception, the inner one
  // the answer of visit. Both are flattened into one StoreDone at the end.
  auto done = guarded([&]() -> StoreDone {
    auto stmt = connection.prepare_cached(kLoadLinks);
    stmt->bind(1, scope);
    // The query is still open while visit runs. If visit changes the links table on this
    // connection, SQLite does not define whether the changed rows still turn up in this loop.
    while (stmt->executeStep()) {
      // The columns are read out of order because NoteLink has baseline before remote_id, while
      // the query returns remote_id as column 2 and baseline as column 3.
      NoteLink link{db::column_text(*stmt, 0), db::column_text(*stmt, 1), db::column_text(*stmt, 3),
                    db::column_text_or_null(*stmt, 2), std::nullopt};
      if (auto kept = visit(std::move(link), db::column_text_or_null(*stmt, 4)); !kept) return kept;
    }
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return *done;
}

StoreDone upsert_note_link(db::Connection& connection, const std::string& scope, const NoteLink& link) {
  std::optional<std::string> remote_json;
  // Serialises before any statement runs, so a remote copy that cannot be written as JSON returns
  // its error with the stored row unchanged.
  if (link.remote) {
    try {
      remote_json = write_outlook_note(*link.remote);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }
  return guarded([&] {
    run_write(connection, kUpsertLink, [&](SQLite::Statement& st) {
      st.bind(1, scope);
      st.bind(2, link.local_id);
      st.bind(3, link.path);
      // The bind without a value stores NULL. An empty string in its place would count as a real
      // remote id and collide with the next unlinked note of the scope.
      if (link.remote_id) st.bind(4, *link.remote_id); else st.bind(4);
      st.bind(5, link.baseline);
      if (remote_json) st.bind(6, *remote_json); else st.bind(6);
    });
  });
}

StoreDone delete_note_link(db::Connection& connection, const std::string& scope, const std::string& local_id) {
  // Deleting a link that does not exist matches no row and still counts as success.
  return guarded([&] {
    run_write(connection, kDeleteLink, [&](SQLite::Statement& st) {
      st.bind(1, scope);
      st.bind(2, local_id);
    });
  });
}

StoreResult<OutlookNotesStatus> outlook_status_counts(db::Connection& connection, const std::string& scope) {
  if (auto s = ensure_outlook_schema(connection); !s) return std::unexpected(s.error());
  return guarded([&] {
    OutlookNotesStatus status;
    {
      auto stmt = connection.prepare_cached(kStateRow);
      stmt->bind(1, scope);
      // With no state row the defaults stand: disabled, no last success and no last error.
      if (stmt->executeStep()) {
        status.enabled = db::column_int64(*stmt, 0) != 0;
        status.last_success = db::column_text_or_null(*stmt, 1);
        status.last_error = db::column_text_or_null(*stmt, 2);
      }
    }
    auto count = connection.prepare_cached(kCountLinks);
    count->bind(1, scope);
    // COUNT(*) without grouping yields exactly one row, so the step result needs no check. Links
    // without a remote id are counted as well.
    count->executeStep();
    status.tracked = db::column_int64(*count, 0);
    return status;
  });
}

std::optional<std::string> normalize_outlook_date(std::string_view text) {
  auto parsed = time::parse_rfc3339_with_offset(text);
  if (!parsed) return std::nullopt;
  return time::rfc3339_at_offset(parsed->time, parsed->offset_minutes);
}

// Three outcomes are kept apart: an error when the database fails or the stored copy does not
// read, an empty optional when no link with a remote copy matches the path, and otherwise dates in
// which either field may be empty.
StoreResult<std::optional<OutlookNoteDates>> outlook_note_dates(db::Connection& connection,
                                                                 std::string_view note_path) {
  if (auto s = ensure_outlook_schema(connection); !s) return std::unexpected(s.error());
  const std::string normalized = db::normalize_note_path(note_path);
  // The statement is finished before the JSON is parsed, and a parse failure is reported as
  // kDatesUnreadable instead of the parser's own text.
  auto json = guarded([&]() -> std::optional<std::string> {
    auto stmt = connection.prepare_cached(kDates);
    stmt->bind(1, normalized);
    if (!stmt->executeStep()) return std::nullopt;
    return db::column_text(*stmt, 0);
  });
  if (!json) return std::unexpected(json.error());
  if (!*json) return std::optional<OutlookNoteDates>{};
  OutlookNote note;
  try {
    note = read_outlook_note_text(**json);
  } catch (const std::exception&) {
    return std::unexpected(std::string(kDatesUnreadable));
  }
  OutlookNoteDates dates;
  // The creation time is looked up among the note's extra fields. If it is missing or not a
  // string, created_at stays empty and the modified date is still returned.
  if (auto it = note.extra.find("createdDateTime"); it != note.extra.end() && it->second.is_string())
    dates.created_at = normalize_outlook_date(it->second.get_ref<const std::string&>());
  dates.modified_at = normalize_outlook_date(note.lastModifiedDateTime);
  return std::optional<OutlookNoteDates>{dates};
}

}  // namespace quillora::sync::outlook_notes
