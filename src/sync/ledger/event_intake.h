// Remote event intake: reading event files into verified records, at most
// four at a time, and the target's cache of events already verified here.
//
// fetch_event downloads one event file (capped at 1 MiB), reads it, checks it
// and compares the recomputed id with the id its name promises. fetch_remote_events
// starts the fetches in list order on up to four threads and hands each result
// to on_result on the calling thread in completion order; when on_result
// returns false, or `stop` is requested, no further fetch starts, the running
// ones are cancelled through their stop token, and the call returns once they
// ended. The cache operations take the writer mutex for the whole call.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "sync/engine/round_context.h"
#include "sync/ledger/change.h"
#include "sync/remote.h"

namespace quillora::sync::ledger {

inline constexpr std::size_t kMaxEventFetches = 4;
inline constexpr std::size_t kMaxEventBytes = 1048576;
inline constexpr std::string_view kEventReadPrefix = "读取同步历史 [";
inline constexpr std::string_view kEventParsePrefix = "解析云端变更失败: ";
inline constexpr std::string_view kEventIdMismatch = "云端变更标识校验失败";
inline constexpr std::string_view kEventTooLarge = "云端变更记录过大";

struct FetchItem {
  std::string event_id;
  std::string file_name;
};

using FetchedEvent = std::pair<std::string, Change>;
// A failed read keeps the store's kind.
using FetchResult = std::expected<FetchedEvent, StoreError>;

FetchResult fetch_event(const remote::RemoteBackend& backend, const FetchItem& item, std::stop_token stop = {});

void fetch_remote_events(const remote::RemoteBackend& backend, const std::vector<FetchItem>& items,
                         std::stop_token stop, const std::function<bool(FetchResult)>& on_result);

using CachedEvent = std::pair<std::string, std::string>;  // event id, event JSON

Result<std::vector<CachedEvent>> load_cached_events(const RoundContext& ctx, std::string_view target_id);
Result<void> cache_event(const RoundContext& ctx, std::string_view target_id, std::string_view event_id,
                         const Change& change);
Result<void> cache_events(const RoundContext& ctx, std::string_view target_id, const EventSet& events);

}  // namespace quillora::sync::ledger
