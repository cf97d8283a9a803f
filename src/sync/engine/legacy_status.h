// What the legacy protocol's tables say about the whole database: the status
// block (the device id, counts of tracked files, logged operations and
// pending conflicts, the last success and the last error) and the audit
// listing of the sync log.
//
// Both read through the writer connection under its mutex and throw
// quillora::Error(kDbStateUnavailable) when the database state is missing.
// The status block never fails on a query: a missing table or a broken read
// counts 0 or gives no value. The audit fails as a whole with the database's
// text, or "invalid sync_log id: N" for a negative id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "sync/engine/legacy_state.h"
#include "sync/engine/round_context.h"

namespace quillora::sync::engine {

struct LegacyStatus {
  std::string device_id;
  // Counts beyond 32 bits are cut to the largest 32-bit value.
  std::uint32_t tracked_files = 0;
  std::uint32_t successful_operations = 0;
  std::uint32_t failed_operations = 0;
  std::uint32_t pending_conflicts = 0;
  std::optional<std::string> last_success_at;
  std::optional<std::string> last_error;
};
// The members in the order above; absent values are null.
void to_json(Json& json, const LegacyStatus& status);

// Creates the device id first when none is stored (load_or_create_device_id).
LegacyStatus read_legacy_status(const RoundContext& ctx);

// Newest first, at most `limit`; with a target only the rows of that
// (non-empty) target id.
std::vector<SyncEventAuditRow> list_sync_event_audit(const RoundContext& ctx, std::uint32_t limit,
                                                     const std::optional<std::string>& target_id);

}  // namespace quillora::sync::engine
