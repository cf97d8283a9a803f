/*
 * Carries one target through a whole sync round and turns what happened into a stored outcome.
 * Setup steps run in a fixed order, because each needs the one before: the vault binding gives the
 * root to scan and part of the target id, and the target must be registered before rows are
 * written for it. The phases then fill the result, the progress and the notices. From these a
 * single outcome text is chosen, which decides the progress state, the target's row and the log
 * status.
 */
#include "sync/ledger/round.h"

#include <algorithm>

#include "library/library_metadata.h"
#include "library/note_repository_atomic.h"
#include "sync/engine/round_yield.h"
#include "sync/engine/sync_paths.h"
#include "sync/ledger/phases.h"
#include "sync/ledger/round_bookkeeping.h"
#include "sync/ledger/targets.h"

namespace quillora::sync::ledger {

namespace fs = std::filesystem;

// An empty outcome means that nothing failed, though conflicts may remain. Both updates run in the
// same with_writer call.
Result<void> finish_target_round(const RoundContext& ctx, const std::optional<std::string>& outcome,
                                 std::string_view target_id, std::uint32_t conflicts) {
  return with_writer(ctx, [&](db::Connection& conn) {
    // A legacy migration still marked running is closed as failed along with the round; other
    // states are left alone.
    if (outcome) {
      SQLite::Statement st(conn.sqlite(),
                           "UPDATE sync_migration_progress SET state='failed',updated_at=datetime('now') WHERE "
                           "target_id=?1 AND state='running'");
      st.bind(1, std::string(target_id));
      st.exec();
    }
    // ?1 is bound once and used twice. With no outcome and 2 conflicts, last_error is cleared but
    // last_success_at keeps its old value, so a round with open conflicts does not count as a
    // success.
    SQLite::Statement st(conn.sqlite(),
                         "UPDATE sync_targets SET last_error=?1,last_success_at=CASE WHEN ?1 IS NULL AND ?2=0 THEN "
                         "datetime('now') ELSE last_success_at END,updated_at=datetime('now') WHERE id=?3");
    if (outcome)
      st.bind(1, *outcome);
    else
      st.bind(1);
    st.bind(2, static_cast<std::int64_t>(conflicts));
    st.bind(3, std::string(target_id));
    st.exec();
  });
}

SyncResult run_ledger_round(local_operation::RoundFrame& frame, const RoundContext& ctx, const fs::path& root,
                            const remote::RemoteBackend& backend) {
  SyncResult result;
  // Held in a local until the function returns, so it covers the recording of the outcome too.
  auto permit = local_operation::try_acquire_round_permit();
  if (!permit) {
    result.add_error(std::string(local_operation::kRoundBusy));
    return result;
  }
  // For failures before the target is registered, or when its rows cannot be written: the error
  // goes back in the result alone, with no outcome row or log entry.
  auto early = [&](StoreError error) {
    result.add_error(std::move(error));
    return result;
  };
  auto binding = ensure_vault_id(ctx, root);
  if (!binding) return early(binding.error());
  // Downloads a killed round left half-written go before anything else.
  (void)note_repository::remove_orphaned_downloads(binding->root);

  std::vector<engine::LeftOutName> left_out;
  // Exceptions from the scan are caught inside the wait and become an ordinary error.
  auto local = frame.wait([&](std::stop_token) -> Result<engine::LocalSnapshot> {
    try {
      return engine::scan_local_files(binding->root, &left_out);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  });
  if (!local) return early(local.error());

  const std::string store(remote::name(backend));
  auto identity = backend_identity(backend);
  if (!identity) return early(identity.error());
  const std::string target_id = make_target_id(store, *identity, *binding);
  // finish_target_round only updates, so without this row its outcome would be lost.
  if (auto r = register_sync_target(ctx, target_id, store, *identity, binding->root); !r) return early(r.error());
  RoundProgress progress = new_round_progress();
  // Stored before the phases because load_remote_history reads the progress back from the
  // database.
  if (auto r = store_target_round_progress(ctx, target_id, progress); !r) return early(r.error());

  // Stays armed while the phases run, so leaving by an exception from the frame is still covered;
  // the normal path disarms it below.
  engine::RoundYieldRecorder guard(ctx, target_id, store);
  const PhaseInputs in{ctx, backend, frame, store, target_id, binding->root};
  std::optional<StoreError> round_error;
  std::vector<std::string> notices;
  note_left_out_names(in, left_out, notices);
  if (auto r = run_ledger_phases(in, *local, result, progress, notices); !r) round_error = std::move(r.error());

  // Runs even when the phases failed. A bootstrap error becomes the round's error only if there is
  // none yet; otherwise it joins the others.
  if (ctx.db && ctx.db->writer) {
    std::optional<std::string> boot_error;
    try {
      std::lock_guard lock(ctx.db->writer->mutex);
      library_metadata::ensure_bootstrapped(*ctx.db->writer->connection, binding->root, {});
    } catch (const std::exception& e) {
      boot_error = e.what();
    }
    if (boot_error) {
      if (!round_error)
        round_error = StoreError(*boot_error);
      else
        result.add_error(*boot_error);
    }
  }
  // Deferred files are reported as an error only when nothing else went wrong, so they do not hide
  // a real failure.
  if (progress.deferred > 0 && result.errors.empty() && !round_error)
    result.add_error({StoreErrorKind::kDeferred, std::string(kDeferredFiles)});
  guard.disarm();

  // The error that ended the round comes first, then the first per-file error. Chosen before the
  // notices are added, so a notice cannot become the outcome.
  std::optional<std::string> outcome;
  if (round_error) outcome = round_error->text;
  if (!outcome && !result.errors.empty()) outcome = result.errors.front();
  if (!outcome) {
    if (result.conflicts == 0) {
      progress.state = "completed";
      progress.phase = "complete";
      progress.current_path.reset();
    } else {
      progress.state = "pending";
    }
  } else if (progress.failed > 0) {
    progress.state = "failed";
  } else if (progress.deferred > 0) {
    progress.state = "pending";
  } else {
    progress.state = "failed";
    // The round failed without a counted file, so one failure is recorded to keep the count in
    // line with the state.
    progress.failed = 1;
  }
  if (auto r = store_target_round_progress(ctx, target_id, progress); !r) return early(r.error());
  if (auto r = finish_target_round(ctx, outcome, target_id, result.conflicts); !r) return early(r.error());
  const char* status = outcome ? "failed" : result.conflicts > 0 ? "pending" : "success";
  insert_sync_log(ctx, "", store, target_id, "sync_round", status,
                  outcome ? std::optional<std::string_view>(*outcome) : std::nullopt);
  // Moved out last, after the outcome has copied its text.
  if (round_error) result.add_error(std::move(*round_error));
  // Told after the failures, in path order, and no outcome of the round: it
  // went on without those files.
  std::sort(notices.begin(), notices.end());
  for (std::string& notice : notices) result.add_error({StoreErrorKind::kNotice, std::move(notice)});
  return result;
}

}  // namespace quillora::sync::ledger
