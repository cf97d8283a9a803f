/*
 * Writes OCR outcomes for attachments into search_resources and clears them again. The three save
 * functions differ only in their upsert statement, error prefix and binder; each hands these to
 * replace_rows, which owns the transaction and runs the stale-hash delete before the upsert.
 * Recognised pages carry their own page number, while error and ignore marks share bind_mark and
 * sit at page 0. The caller passes a connection it has already locked.
 */
#include "index/attachment_text_store.h"

#include "core/error.h"
#include "db/connection.h"
#include "db/transaction.h"
#include "index/sql_rows.h"

namespace quillora::index {

namespace {

// No page condition here: the first page saved under a new hash drops all pages of the old one.
// With pages 1 and 2 stored under hash A, saving page 1 under B removes both, and saving page 2
// under B then leaves page 1 in place.
constexpr std::string_view kDeleteOtherHashes =
    "DELETE FROM search_resources WHERE note_id = ?1 AND resource_path = ?2 AND resource_hash <> ?3";

// The conflict target needs a matching unique index in the schema, or SQLite refuses to prepare
// the statement. Saving a page again also clears an earlier error, since status and error_message
// are both reset.
constexpr std::string_view kUpsertResult =
    "INSERT INTO search_resources (note_id, note_path, resource_path, resource_hash, resource_type,"
    " page_number, extracted_text, engine, status, error_message, indexed_at)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'complete', NULL, CURRENT_TIMESTAMP)"
    " ON CONFLICT(note_id, resource_path, page_number) DO UPDATE SET"
    " note_path = excluded.note_path, resource_hash = excluded.resource_hash,"
    " resource_type = excluded.resource_type, extracted_text = excluded.extracted_text,"
    " engine = excluded.engine, status = 'complete', error_message = NULL,"
    " indexed_at = CURRENT_TIMESTAMP";

// On a conflict ?2 and ?5 go unused, because the update leaves out note_path and resource_type.
// Text already stored at page 0 under the same hash therefore survives, with only its status
// turned to 'error'.
constexpr std::string_view kUpsertError =
    "INSERT INTO search_resources (note_id, note_path, resource_path, resource_hash, resource_type,"
    " page_number, extracted_text, engine, status, error_message, indexed_at)"
    " VALUES (?1, ?2, ?3, ?4, ?5, 0, '', 'local-ocr', 'error', ?6, CURRENT_TIMESTAMP)"
    " ON CONFLICT(note_id, resource_path, page_number) DO UPDATE SET"
    " resource_hash = excluded.resource_hash, status = 'error',"
    " error_message = excluded.error_message, indexed_at = CURRENT_TIMESTAMP";

// Takes the same six parameters in the same order as kUpsertError, which lets bind_mark serve
// both; keep the two in step. Unlike the error mark, it blanks the text of a row it meets.
constexpr std::string_view kUpsertIgnored =
    "INSERT INTO search_resources (note_id, note_path, resource_path, resource_hash, resource_type,"
    " page_number, extracted_text, engine, status, error_message, indexed_at)"
    " VALUES (?1, ?2, ?3, ?4, ?5, 0, '', 'not-required', 'ignored', ?6, CURRENT_TIMESTAMP)"
    " ON CONFLICT(note_id, resource_path, page_number) DO UPDATE SET"
    " note_path = excluded.note_path, resource_hash = excluded.resource_hash,"
    " resource_type = excluded.resource_type, extracted_text = '', engine = 'not-required',"
    " status = 'ignored', error_message = excluded.error_message, indexed_at = CURRENT_TIMESTAMP";

// The shared replace rule: drop other versions, then insert or update the
// row of this key, all or nothing: one write transaction, so the old-hash
// delete never stands without the row that replaces it.
template <class Bind>
void replace_rows(db::Connection& conn, std::string_view upsert_sql, std::string_view upsert_prefix,
                  const std::string& note_id, const std::string& resource_path,
                  const std::string& resource_hash, Bind&& bind) {
  // Held in an optional so that the transaction opens inside the first try yet spans the second. A
  // failure to begin is thus reported with the clearing prefix, and a failed commit with the
  // upsert prefix.
  std::optional<db::Transaction> scope;
  try {
    scope.emplace(conn);
    db::translate_errors([&] {
      auto stmt = conn.prepare_cached(std::string(kDeleteOtherHashes));
      // Parameter numbers differ between the two statements: the path and hash are ?2 and ?3 here,
      // but ?3 and ?4 in the upserts.
      stmt->bind(1, note_id);
      stmt->bind(2, resource_path);
      stmt->bind(3, resource_hash);
      stmt->exec();
    });
  } catch (const db::DbError& e) {
    throw_prefixed(kClearOldOcrFailed, e);
  }
  try {
    db::translate_errors([&] {
      auto stmt = conn.prepare_cached(std::string(upsert_sql));
      bind(*stmt);
      stmt->exec();
    });
    scope->commit();
  } catch (const db::DbError& e) {
    throw_prefixed(upsert_prefix, e);
  }
}

void bind_mark(SQLite::Statement& stmt, const OcrMark& mark) {
  stmt.bind(1, mark.note_id);
  stmt.bind(2, mark.note_path);
  stmt.bind(3, mark.resource_path);
  stmt.bind(4, mark.resource_hash);
  stmt.bind(5, mark.resource_type);
  stmt.bind(6, mark.message);
}

}  // namespace

void from_json(const Json& j, OcrResultInput& v) {
  json::require_record(j, "OcrResultInput", 8, 8);
  // The index gives the position in the array form and the name the member in the object form, so
  // the numbers must follow the declared field order. Reading in that order makes the first
  // missing field the one reported.
  auto field = [&](std::size_t index, std::string_view name) -> const Json& {
    const Json* value = json::record_field(j, index, name);
    if (!value) throw json::ParseError("missing field `" + std::string(name) + "`");
    return *value;
  };
  v.note_id = json::as_string(field(0, "note_id"));
  v.note_path = json::as_string(field(1, "note_path"));
  v.resource_path = json::as_string(field(2, "resource_path"));
  v.resource_hash = json::as_string(field(3, "resource_hash"));
  v.resource_type = json::as_string(field(4, "resource_type"));
  v.page_number = json::as_u32(field(5, "page_number"));
  v.extracted_text = json::as_string(field(6, "extracted_text"));
  v.engine = json::as_string(field(7, "engine"));
}

void save_ocr_result(db::Connection& conn, const OcrResultInput& input) {
  replace_rows(conn, kUpsertResult, kSaveOcrFailed, input.note_id, input.resource_path,
               input.resource_hash, [&](SQLite::Statement& stmt) {
                 stmt.bind(1, input.note_id);
                 stmt.bind(2, input.note_path);
                 stmt.bind(3, input.resource_path);
                 stmt.bind(4, input.resource_hash);
                 stmt.bind(5, input.resource_type);
                 // A signed 64-bit integer holds every 32-bit unsigned value, so even 4294967295
                 // is bound as a positive number.
                 stmt.bind(6, static_cast<std::int64_t>(input.page_number));
                 stmt.bind(7, input.extracted_text);
                 stmt.bind(8, input.engine);
               });
}

void save_ocr_error(db::Connection& conn, const OcrMark& mark) {
  replace_rows(conn, kUpsertError, kSaveOcrErrorFailed, mark.note_id, mark.resource_path,
               mark.resource_hash, [&](SQLite::Statement& stmt) { bind_mark(stmt, mark); });
}

void save_ocr_ignored(db::Connection& conn, const OcrMark& mark) {
  replace_rows(conn, kUpsertIgnored, kSaveOcrIgnoredFailed, mark.note_id, mark.resource_path,
               mark.resource_hash, [&](SQLite::Statement& stmt) { bind_mark(stmt, mark); });
}

void clear_ocr_index(db::Connection& conn) {
  try {
    db::translate_errors([&] {
      // One statement is atomic in SQLite by itself, so this needs no explicit transaction.
      conn.sqlite().exec("DELETE FROM search_resources WHERE resource_type <> 'document'");
    });
  } catch (const db::DbError& e) {
    throw_prefixed(kClearOcrFailed, e);
  }
}

}  // namespace quillora::index
