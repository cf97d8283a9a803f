// The sync status form: the JSON value the status command returns for a
// ledger target, and the counter reads of the legacy status block.
//
// sync_target_status_json writes every object of the status, the nested
// "migration" and "round_progress" included, with its keys in byte order;
// absent values are null, never left out. query_count never fails: a missing
// table or a broken query counts 0.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "db/connection.h"
#include "sync/ledger/status.h"

namespace quillora::sync::engine {

Json sync_target_status_json(const ledger::SyncTargetStatus& status);

// The first row's first column as a count: 0 when it is 0 or negative, when
// there is no row, and when preparing or reading fails.
std::uint64_t query_count(db::Connection& conn, std::string_view sql);

}  // namespace quillora::sync::engine
