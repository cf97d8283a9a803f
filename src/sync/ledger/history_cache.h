// The history cache: every known event of a target in one remote JSON array,
// so a device with many events to read fetches one file, not one per event.
//
// build_history_cache writes the records in ascending id order in their
// canonical form, comma separated, no white space, and refuses an unsound
// history or a result over 32 MiB. parse_history_cache refuses more than
// 32 MiB before parsing and more than 100000 records, validates every record
// (one bad record rejects the whole cache), recomputes every id and keeps only
// the records whose id the listing of event files shows: the cache can speed
// up reading but never add an event. The digest of the cache last uploaded is
// kept per target in sync_history_pack_cache.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "sync/engine/round_context.h"
#include "sync/ledger/change.h"

namespace quillora::sync::ledger {

inline constexpr std::size_t kMaxHistoryCacheBytes = 33554432;
inline constexpr std::size_t kMaxHistoryCacheRecords = 100000;
inline constexpr std::string_view kHistoryCacheTooLarge = "历史缓存过大";
inline constexpr std::string_view kHistoryCacheInvalid = "历史缓存格式无效";
inline constexpr std::string_view kHistoryCacheTooMany = "历史缓存记录过多";

Result<std::string> build_history_cache(const EventSet& events);
Result<EventSet> parse_history_cache(std::string_view bytes, const std::set<std::string>& listed_ids);

Result<std::optional<std::string>> load_history_pack_digest(const RoundContext& ctx, std::string_view target_id);
Result<void> store_history_pack_digest(const RoundContext& ctx, std::string_view target_id, std::string_view digest);

}  // namespace quillora::sync::ledger
