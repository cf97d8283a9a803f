/*
 * Lends out prepared statements from a cache and turns SQLite's failures into DbError.
 * prepare_cached moves a statement out of cache_ into a CachedStatement, whose destructor hands it
 * back through give_back, so the cache holds idle statements only and a borrower must not outlive
 * its Connection. Where fault points are enabled, a commit hook leaves its error in a thread-local
 * that from_sqlite picks up on the same thread. The column readers test the storage class first,
 * because SQLite would otherwise convert the value silently.
 */
#include "db/connection.h"

#include <sqlite3.h>

#include <limits>
#include <utility>

#include "core/log.h"
#include "platform/fault_points.h"

namespace quillora::db {

namespace {

// The error a failed commit step stands for, on the thread whose statement
// the engine then fails with SQLITE_CONSTRAINT_COMMITHOOK.
thread_local int failed_commit = 0;

// Every commit of the connection is a commit step: an explicit COMMIT as well
// as a single statement outside a transaction. A failed step turns the commit
// into a rollback, as a full disk or a held lock at commit would leave it.
int commit_step(void*) noexcept {
  // Assigned at each commit, so a step that passes also clears a code left over from an earlier
  // one.
  failed_commit = platform::fault_points::fail_step(platform::fault_points::Step::commit);
  return failed_commit != 0 ? 1 : 0;
}

}  // namespace

DbError invalid_query_error() { return DbError(kInvalidQueryText, 0, DbErrorKind::invalid_query); }

DbError no_rows_error() { return DbError(std::string(kNoRowsText), 0, DbErrorKind::no_rows); }

DbError from_sqlite(const SQLite::Exception& e) {
  // SQLiteCpp gives negative codes to exceptions it raises without an engine code. Those fall back
  // to the plain code and then to SQLITE_ERROR, so a DbError made here never carries a negative
  // one.
  int code = e.getExtendedErrorCode();
  if (code < 0) code = e.getErrorCode();
  if (code < 0) code = SQLITE_ERROR;
  // The engine reports only that the hook refused. If the step failed with SQLITE_FULL (13), the
  // caller gets code 13 and its standard message instead; the exchange resets the code so it is
  // used once.
  if (code == SQLITE_CONSTRAINT_COMMITHOOK && failed_commit != 0) {
    const int failed = std::exchange(failed_commit, 0);
    return DbError(sqlite3_errstr(failed), failed);
  }
  return DbError(error_text::sqlite(e), code);
}

CachedStatement::CachedStatement(Connection& owner, std::string sql,
                                 std::unique_ptr<SQLite::Statement> stmt)
    : owner_(&owner), sql_(std::move(sql)), stmt_(std::move(stmt)) {}

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : owner_(other.owner_), sql_(std::move(other.sql_)), stmt_(std::move(other.stmt_)) {
  // Makes the moved-from object's destructor return early, so the statement goes back once.
  other.owner_ = nullptr;
}

CachedStatement::~CachedStatement() {
  if (owner_ == nullptr || stmt_ == nullptr) return;
  // An exception leaving a destructor would end the program, and both clearing the bindings and
  // growing the cache can throw.
  try {
    owner_->give_back(std::move(sql_), std::move(stmt_));
  } catch (const std::exception& e) {
    // The statement is dropped instead of cached, which is always safe.
    log::get("quillora_lib::db::connection")->debug("A statement was not cached again: {}", e.what());
  }
}

Connection::Connection(std::unique_ptr<SQLite::Database> database) : db_(std::move(database)) {
  if (platform::fault_points::failable()) sqlite3_commit_hook(db_->getHandle(), commit_step, nullptr);
}

// Statements have to be finalized before the database handle closes.
Connection::~Connection() { cache_.clear(); }

CachedStatement Connection::prepare_cached(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    // Taken out of the map rather than shared, so a nested call with the same text finds no entry
    // and prepares its own. Both come back later, which is why cache_ is a multimap.
    auto stmt = std::move(it->second);
    cache_.erase(it);
    return CachedStatement(*this, sql, std::move(stmt));
  }
  auto stmt = translate_errors([&] { return std::make_unique<SQLite::Statement>(*db_, sql); });
  return CachedStatement(*this, sql, std::move(stmt));
}

void Connection::give_back(std::string sql, std::unique_ptr<SQLite::Statement> stmt) {
  // Resetting repeats the error of a failed last step. tryReset returns it instead of throwing, so
  // a statement whose run failed can still be reused.
  stmt->tryReset();
  stmt->clearBindings();
  cache_.emplace(std::move(sql), std::move(stmt));
}

void Connection::execute_batch(const std::string& sql) {
  translate_errors([&] { db_->exec(sql); });
}

ScopedCacheSize::ScopedCacheSize(Connection& conn, std::int64_t kib) : conn_(conn) {
  try {
    // Kept with its sign, so the destructor restores the same unit. If the read fails, before_
    // stays empty and neither the constructor nor the destructor changes the size.
    before_ = conn_.sqlite().execAndGet("PRAGMA cache_size").getInt64();
  } catch (const std::exception&) {
    return;
  }
  set(-kib);
}

ScopedCacheSize::~ScopedCacheSize() {
  if (before_) set(*before_);
}

void ScopedCacheSize::set(std::int64_t value) noexcept {
  try {
    conn_.execute_batch("PRAGMA cache_size=" + std::to_string(value) + ";");
  } catch (const std::exception& e) {
    // Only the connection's memory use differs.
    log::get("quillora_lib::db::connection")->warn("Setting the page cache to {} failed: {}", value, e.what());
  }
}

// Autocommit is off from BEGIN until the transaction ends. Asking the engine also covers a
// rollback it made by itself after an error.
bool Connection::in_transaction() { return sqlite3_get_autocommit(db_->getHandle()) == 0; }

std::int64_t Connection::last_insert_rowid() { return db_->getLastInsertRowid(); }

// Drops idle statements only; borrowed ones are outside the map and are cached again when
// returned.
void Connection::clear_statement_cache() { cache_.clear(); }

namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// Never returns, so readers can call it as their last statement without a value to give.
[[noreturn]] void wrong_type(SQLite::Statement& stmt, int index, const char* wanted) {
  const char* name = stmt.getColumnName(index);
  throw DbError(std::string("column ") + (name ? name : "?") + " (index " + std::to_string(index) +
                    ") holds " + storage_class_name(stmt.getColumn(index).getType()) + ", not " +
                    wanted,
                0, DbErrorKind::conversion);
}

}  // namespace

bool column_is_text(SQLite::Statement& stmt, int index) {
  return stmt.getColumn(index).getType() == SQLITE_TEXT;
}

std::string_view column_view(SQLite::Statement& stmt, int index) {
  auto col = stmt.getColumn(index);
  if (col.getType() != SQLITE_TEXT) {
    column_text(stmt, index);  // throws the type error
    return {};
  }
  // The text is fetched before its length, so that getBytes counts the UTF-8 form just produced.
  // Using that length keeps any embedded NUL bytes.
  const char* text = col.getText();
  return {text, static_cast<std::size_t>(col.getBytes())};
}

std::string column_text(SQLite::Statement& stmt, int index) {
  auto col = stmt.getColumn(index);
  if (col.getType() != SQLITE_TEXT) wrong_type(stmt, index, "TEXT");
  return col.getString();
}

std::optional<std::string> column_text_or_null(SQLite::Statement& stmt, int index) {
  auto col = stmt.getColumn(index);
  // Only NULL becomes nullopt; an empty TEXT value stays an empty string.
  if (col.getType() == SQLITE_NULL) return std::nullopt;
  if (col.getType() != SQLITE_TEXT) wrong_type(stmt, index, "TEXT");
  return col.getString();
}

std::int64_t column_int64(SQLite::Statement& stmt, int index) {
  auto col = stmt.getColumn(index);
  // No conversion is tried: a REAL 3.0 or the text "3" is refused like NULL.
  if (col.getType() != SQLITE_INTEGER) wrong_type(stmt, index, "INTEGER");
  return col.getInt64();
}

std::uint32_t column_u32(SQLite::Statement& stmt, int index) {
  std::int64_t v = column_int64(stmt, index);
  // Compared as 64 bits before narrowing: 4294967295 passes, while -1 and 4294967296 are refused
  // instead of wrapping around.
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
    const char* name = stmt.getColumnName(index);
    throw DbError(std::string("column ") + (name ? name : "?") + " (index " +
                      std::to_string(index) + ") holds " + std::to_string(v) +
                      ", outside the unsigned 32-bit range",
                  0, DbErrorKind::conversion);
  }
  return static_cast<std::uint32_t>(v);
}

// Any integer but 0 is true, negative ones included; NULL throws rather than reading as false.
bool column_bool(SQLite::Statement& stmt, int index) { return column_int64(stmt, index) != 0; }

double column_real(SQLite::Statement& stmt, int index) {
  auto col = stmt.getColumn(index);
  if (col.getType() == SQLITE_FLOAT) return col.getDouble();
  // Integers beyond 2^53 in magnitude may be rounded, as a double has 53 bits of precision.
  if (col.getType() == SQLITE_INTEGER) return static_cast<double>(col.getInt64());
  wrong_type(stmt, index, "REAL");
}

}  // namespace quillora::db
