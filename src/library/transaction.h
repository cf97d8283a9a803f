// One library transaction on the writer connection: "BEGIN DEFERRED" on
// construction, "COMMIT" on commit(), and "ROLLBACK" whenever the connection is
// still inside a transaction afterwards (a failed commit) or when the guard is
// dropped uncommitted. SQLite failures become RepositoryError::database.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <utility>

#include "db/connection.h"
#include "library/note_repository_atomic.h"

namespace quillora::library {

// Runs `f`, turning a database failure into RepositoryError::database.
template <class F>
decltype(auto) sql(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const SQLite::Exception& e) {
    throw note_repository::RepositoryError::database(e.what());
  } catch (const db::DbError& e) {
    throw note_repository::RepositoryError::database(e.what());
  }
}

class Transaction {
 public:
  explicit Transaction(db::Connection& conn) : conn_(conn) {
    sql([&] { conn_.sqlite().exec("BEGIN DEFERRED"); });
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { rollback_if_open(); }

  void commit() {
    try {
      sql([&] { conn_.sqlite().exec("COMMIT"); });
    } catch (...) {
      rollback_if_open();
      throw;
    }
    rollback_if_open();
  }

 private:
  void rollback_if_open() noexcept {
    try {
      if (conn_.in_transaction()) conn_.sqlite().exec("ROLLBACK");
    } catch (...) {
    }
  }
  db::Connection& conn_;
};

}  // namespace quillora::library
