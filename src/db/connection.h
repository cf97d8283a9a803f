// One SQLite connection with a cache of prepared statements, the database
// error type, and the typed column readers every query uses.
//
// A Connection owns its SQLite::Database and closes it when dropped. It takes
// no lock: callers hold the mutex of the DbState cell it lives in. Every
// engine failure that leaves this layer is a DbError carrying SQLite's
// extended result code (its low eight bits are the primary code), so callers
// can sort failures by code; errors made by this layer itself (invalid query,
// no rows, a column of the wrong type) carry code 0.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/error_text.h"

namespace quillora::db {

enum class DbErrorKind {
  engine,         // SQLite refused; extended_code says why
  invalid_query,  // a refusal of this layer ("Query is not read-only")
  no_rows,        // a single-row query found none ("Query returned no rows")
  conversion,     // a column held a value of the wrong type
};

inline constexpr const char* kInvalidQueryText = "Query is not read-only";
inline constexpr std::string_view kNoRowsText = error_text::kQueryReturnedNoRows;

class DbError : public quillora::Error {
 public:
  DbError(const std::string& message, int code, DbErrorKind error_kind = DbErrorKind::engine)
      : quillora::Error(message), extended_code(code), kind(error_kind) {}

  int primary_code() const { return extended_code & 0xff; }

  int extended_code;
  DbErrorKind kind;
};

DbError invalid_query_error();
DbError no_rows_error();
// Turns an engine exception into a DbError, keeping its extended code.
DbError from_sqlite(const SQLite::Exception& e);

// Runs f and rethrows an SQLite::Exception as DbError; everything else passes.
template <class F>
decltype(auto) translate_errors(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const SQLite::Exception& e) {
    throw from_sqlite(e);
  }
}

class Connection;

// A statement borrowed from a Connection's cache. It is reset and its
// bindings cleared when it goes back, so a cached statement never holds a
// read transaction open between uses. Only one borrower holds a given
// statement; a nested borrow of the same text prepares a second one.
class CachedStatement {
 public:
  CachedStatement(Connection& owner, std::string sql, std::unique_ptr<SQLite::Statement> stmt);
  ~CachedStatement();
  CachedStatement(CachedStatement&&) noexcept;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  CachedStatement& operator=(CachedStatement&&) = delete;

  SQLite::Statement& operator*() { return *stmt_; }
  SQLite::Statement* operator->() { return stmt_.get(); }

 private:
  Connection* owner_;
  std::string sql_;
  std::unique_ptr<SQLite::Statement> stmt_;
};

class Connection {
 public:
  explicit Connection(std::unique_ptr<SQLite::Database> database);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  SQLite::Database& sqlite() { return *db_; }
  sqlite3* handle() { return db_->getHandle(); }

  // Prepared through the statement cache, keyed by the exact SQL text.
  CachedStatement prepare_cached(const std::string& sql);
  // Runs one or more statements without results.
  void execute_batch(const std::string& sql);
  bool in_transaction();
  std::int64_t last_insert_rowid();

  void clear_statement_cache();

 private:
  friend class CachedStatement;
  void give_back(std::string sql, std::unique_ptr<SQLite::Statement> stmt);

  std::unique_ptr<SQLite::Database> db_;
  std::multimap<std::string, std::unique_ptr<SQLite::Statement>> cache_;
};

// The connection's page cache at `kib` KiB for as long as this lives, its
// size before set back after: a pass that reads many pages once neither
// fills the cache with them nor pushes out what it holds. A size that cannot
// be read or set is left as it is, memory being all it costs.
class ScopedCacheSize {
 public:
  ScopedCacheSize(Connection& conn, std::int64_t kib);
  ~ScopedCacheSize();
  ScopedCacheSize(const ScopedCacheSize&) = delete;
  ScopedCacheSize& operator=(const ScopedCacheSize&) = delete;

 private:
  void set(std::int64_t value) noexcept;

  Connection& conn_;
  std::optional<std::int64_t> before_;
};

// Typed column readers. Each refuses a value of another storage class with a
// conversion DbError that names the column, the way a row read fails as a
// whole in the listings.
std::string column_text(SQLite::Statement& stmt, int index);
std::optional<std::string> column_text_or_null(SQLite::Statement& stmt, int index);
// column_text without the copy: valid until the statement steps again.
std::string_view column_view(SQLite::Statement& stmt, int index);
std::int64_t column_int64(SQLite::Statement& stmt, int index);
std::uint32_t column_u32(SQLite::Statement& stmt, int index);
bool column_bool(SQLite::Statement& stmt, int index);
// INTEGER is widened, REAL taken as is.
double column_real(SQLite::Statement& stmt, int index);
// True when the column can be read as TEXT (its storage class is TEXT).
bool column_is_text(SQLite::Statement& stmt, int index);

}  // namespace quillora::db
