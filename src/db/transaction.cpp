#include "db/transaction.h"

#include <sqlite3.h>

#include <string>

#include "core/log.h"

namespace quillora::db {

bool is_busy(const DbError& e) {
  return e.kind == DbErrorKind::engine && (e.primary_code() == SQLITE_BUSY || e.primary_code() == SQLITE_LOCKED);
}

Transaction::Transaction(Connection& conn, TransactionKind kind) : conn_(conn) {
  conn_.execute_batch(kind == TransactionKind::write ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() { rollback(); }

void Transaction::commit() {
  try {
    conn_.execute_batch("COMMIT");
  } catch (...) {
    rollback();
    throw;
  }
  rollback();
}

void Transaction::rollback() noexcept {
  if (!open_) return;
  open_ = false;
  try {
    if (conn_.in_transaction()) conn_.execute_batch("ROLLBACK");
  } catch (const std::exception& e) {
    // The connection's next BEGIN fails and reports it.
    log::get("quillora_lib::db::transaction")->error("Rolling back failed: {}", e.what());
  }
}

UnflushedCommits::UnflushedCommits(Connection& conn) : conn_(conn) {
  before_ = conn_.sqlite().execAndGet("PRAGMA synchronous").getInt();
  if (before_ > 1) conn_.execute_batch("PRAGMA synchronous=NORMAL");
}

UnflushedCommits::~UnflushedCommits() {
  if (before_ <= 1) return;
  try {
    conn_.execute_batch("PRAGMA synchronous=" + std::to_string(before_));
  } catch (const std::exception& e) {
    // Left at NORMAL, which keeps the database whole; never thrown from here.
    log::get("quillora_lib::db::transaction")->warn("Restoring synchronous={} failed: {}", before_, e.what());
  }
}

}  // namespace quillora::db
