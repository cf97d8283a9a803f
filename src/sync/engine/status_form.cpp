#include "sync/engine/status_form.h"

#include <string>

namespace quillora::sync::engine {

Json sync_target_status_json(const ledger::SyncTargetStatus& status) {
  return json::sort_members(Json(status));
}

std::uint64_t query_count(db::Connection& conn, std::string_view sql) {
  try {
    auto stmt = conn.prepare_cached(std::string(sql));
    if (!stmt->executeStep()) return 0;
    const std::int64_t value = stmt->getColumn(0).getInt64();
    return value > 0 ? static_cast<std::uint64_t>(value) : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace quillora::sync::engine
