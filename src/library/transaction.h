// One library write transaction on the writer connection: db::Transaction
// (IMMEDIATE, rolled back unless committed) whose SQLite failures become
// RepositoryError::database.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <utility>

#include "db/connection.h"
#include "db/transaction.h"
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
  explicit Transaction(db::Connection& conn) try : tx_(conn) {
  } catch (const db::DbError& e) {
    throw note_repository::RepositoryError::database(e.what());
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit() {
    sql([&] { tx_.commit(); });
  }

 private:
  db::Transaction tx_;
};

}  // namespace quillora::library
