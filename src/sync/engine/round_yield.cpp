/*
 * Records an abandoned round in two independent parts: the database updates made under the writer
 * mutex, then the log row. Each part has its own catch, so a failure in the first does not cost
 * the second.
 */
#include "sync/engine/round_yield.h"

#include <mutex>

#include "db/database.h"
#include "sync/ledger/round_bookkeeping.h"
#include "sync/local_operation.h"
#include "sync/round_progress.h"

namespace quillora::sync::engine {

void record_round_yield(const RoundContext& ctx, std::string_view target_id, std::string_view store) noexcept {
  const std::string yield_text(local_operation::kRoundYielded);
  try {
    // Without a database or writer the updates are skipped and control goes straight to the log
    // row.
    if (ctx.db && ctx.db->writer) {
      std::lock_guard lock(ctx.db->writer->mutex);
      if (ctx.db->writer->connection) {
        db::Connection& conn = *ctx.db->writer->connection;
        const std::string target(target_id);
        mark_round_interrupted(conn, target);
        {
          auto stmt = conn.prepare_cached("UPDATE sync_targets SET last_error=?1,updated_at=datetime('now') WHERE id=?2");
          stmt->bind(1, yield_text);
          stmt->bind(2, target);
          stmt->exec();
        }
        auto stmt = conn.prepare_cached(
            "UPDATE sync_migration_progress SET state='interrupted',updated_at=datetime('now') "
            "WHERE target_id=?1 AND state='running'");
        stmt->bind(1, target);
        stmt->exec();
      }
    }
  } catch (...) {
    // a failed step ends the sequence; the log row is still written
  }
  try {
    // The writer mutex is no longer held here, as the lock_guard ended with its block above.
    ledger::insert_sync_log(ctx, "", store, target_id, "sync_round", "interrupted", yield_text);
  } catch (...) {
  }
}

}  // namespace quillora::sync::engine
