// Round bookkeeping: the small records every stage of a sync round keeps.
//
// insert_sync_log writes one sync_log row on a best-effort basis: a missing
// database state and any database error are ignored. It takes the writer
// connection's mutex for its one statement, so it must not be called while
// the caller holds that mutex. The progress operations below take the writer
// mutex for one call. (Whether an error needs a new sign-in is its kind,
// StoreErrorKind::kAuth, never its text.)
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sync/engine/round_context.h"
#include "sync/ledger/ledger_db.h"
#include "sync/round_progress.h"

namespace quillora::sync::ledger {

// Round progress is stored at each phase and after this many paths (or
// fetched events) or this long, whichever comes first, and at the end.
inline constexpr std::uint32_t kProgressBatchPaths = 500;
inline constexpr std::chrono::milliseconds kProgressBatchTime{2000};

void insert_sync_log(const RoundContext& ctx, std::string_view file_path, std::string_view backend,
                     std::string_view target_id, std::string_view action, std::string_view status,
                     std::optional<std::string_view> error_message);

// state "running", phase "recovering", started_at now (UTC), counters 0.
RoundProgress new_round_progress();
// Sets phase and total, resets processed and current_path; counters stay.
void begin_round_phase(RoundProgress& progress, std::string_view phase, std::optional<std::uint32_t> total);

// The writer connection per call, with the ledger's database texts.
Result<void> store_target_round_progress(const RoundContext& ctx, std::string_view target_id,
                                         RoundProgress& progress);
Result<std::optional<RoundProgress>> load_target_round_progress(const RoundContext& ctx, std::string_view target_id);
Result<bool> load_target_legacy_imported(const RoundContext& ctx, std::string_view target_id);

}  // namespace quillora::sync::ledger
