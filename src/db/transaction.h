// The one transaction guard of the program.
//
// A write transaction begins "BEGIN IMMEDIATE": it takes the database's write
// lock at once, waiting out another writer through the busy handler, so it can
// never fail later when its first write would upgrade a read snapshot (SQLite
// refuses that upgrade at once with "database is locked", without waiting).
// Every transaction that may write is of this kind. A read transaction begins
// "BEGIN DEFERRED" and is for snapshots that never write.
//
// commit() runs "COMMIT"; the guard rolls back whenever the connection is
// still inside a transaction afterwards (a failed commit) or when it is dropped
// uncommitted. Failures throw DbError with the engine's extended code; the
// destructor never throws.
#pragma once

#include "db/connection.h"

namespace quillora::db {

enum class TransactionKind { write, read };

// Another connection held a lock past the busy time-out (SQLITE_BUSY or
// SQLITE_LOCKED): a failure to report, never an empty answer.
bool is_busy(const DbError& e);

class Transaction {
 public:
  explicit Transaction(Connection& conn, TransactionKind kind = TransactionKind::write);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();
  // Rolls back now; the guard is then spent.
  void rollback() noexcept;

 private:
  Connection& conn_;
  bool open_ = true;
};

// While this lives, the connection's commits are not flushed to disk
// (synchronous=NORMAL, under the write-ahead log): they survive a killed
// process and keep the database whole, and the connection's next flushed
// commit makes them durable as well; a power loss before it loses them. For
// rows a later run can do without. The setting before is restored.
class UnflushedCommits {
 public:
  explicit UnflushedCommits(Connection& conn);
  ~UnflushedCommits();
  UnflushedCommits(const UnflushedCommits&) = delete;
  UnflushedCommits& operator=(const UnflushedCommits&) = delete;

 private:
  Connection& conn_;
  int before_;
};

}  // namespace quillora::db
