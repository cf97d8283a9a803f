/*
 * Gives the round its log rows and its progress record. Progress is changed in memory by the
 * helpers here and reaches the database only when it is stored, so callers must save after a
 * change. Loads and stores go through with_writer and return their errors, while logging swallows
 * its own.
 */
#include "sync/ledger/round_bookkeeping.h"

#include <mutex>
#include <string>

#include "core/time.h"
#include "db/database.h"

namespace quillora::sync::ledger {

// Takes the writer's mutex itself. With no database or writer the row is dropped silently. A
// missing error_message is stored as NULL, an empty one as an empty string.
void insert_sync_log(const RoundContext& ctx, std::string_view file_path, std::string_view backend,
                     std::string_view target_id, std::string_view action, std::string_view status,
                     std::optional<std::string_view> error_message) {
  if (!ctx.db || !ctx.db->writer) return;
  try {
    std::lock_guard lock(ctx.db->writer->mutex);
    auto stmt = ctx.db->writer->connection->prepare_cached(
        "INSERT INTO sync_log(file_path,backend,target_id,action,status,error_message) "
        "VALUES (?1,?2,?3,?4,?5,?6)");
    stmt->bind(1, std::string(file_path));
    stmt->bind(2, std::string(backend));
    stmt->bind(3, std::string(target_id));
    stmt->bind(4, std::string(action));
    stmt->bind(5, std::string(status));
    if (error_message)
      stmt->bind(6, std::string(*error_message));
    else
      stmt->bind(6);
    stmt->exec();
  } catch (const std::exception&) {
    // best effort: the row is a record, not a step of the round
  }
}

// Leaves the counters at their defaults and starts in the "recovering" phase.
RoundProgress new_round_progress() {
  RoundProgress p;
  p.state = std::string(kRoundRunning);
  p.phase = "recovering";
  p.started_at = time::sqlite_utc_now();
  return p;
}

// Resets what belongs to one phase; state, started_at and the failed and deferred counts carry
// over, since the round's outcome is judged from them. Callers with work already done set
// processed afterwards.
void begin_round_phase(RoundProgress& progress, std::string_view phase, std::optional<std::uint32_t> total) {
  progress.phase = std::string(phase);
  progress.total = total;
  progress.processed = 0;
  progress.current_path.reset();
}

Result<void> store_target_round_progress(const RoundContext& ctx, std::string_view target_id,
                                         RoundProgress& progress) {
  return with_writer(ctx, [&](db::Connection& conn) { save_round_progress(conn, target_id, progress); });
}

// An error means the read failed; an empty optional is a success without a record, for which
// load_remote_history starts a new one.
Result<std::optional<RoundProgress>> load_target_round_progress(const RoundContext& ctx, std::string_view target_id) {
  return with_writer(ctx, [&](db::Connection& conn) { return load_round_progress(conn, target_id); });
}

Result<bool> load_target_legacy_imported(const RoundContext& ctx, std::string_view target_id) {
  return with_writer(ctx, [&](db::Connection& conn) {
    auto st = conn.prepare_cached("SELECT legacy_imported FROM sync_targets WHERE id=?1");
    st->bind(1, std::string(target_id));
    step_one(*st);
    // Any nonzero value counts as imported.
    return db::column_int64(*st, 0) != 0;
  });
}

}  // namespace quillora::sync::ledger
