// Remote history loading: the target's complete event set for a round.
//
// Starts from the event cache, lists "_quillora_sync_v4/events", refuses an
// oversized, incomplete or foreign listing before any download, takes the
// bulk from the verified history cache when 32 or more events are missing,
// fetches the rest (four at a time, each cached at once so an interrupted
// round resumes; the rows and the progress reach the disk in batches),
// checks the graph, and republishes the history cache when its digest
// changed. A cache row whose JSON does not parse is quarantined:
// logged as "event_cache" / "discarded", deleted, and fetched again. Every
// store call is a wait of the round frame. Nothing in the notes folder
// changes here.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include "sync/engine/round_context.h"
#include "sync/ledger/change.h"
#include "sync/local_operation.h"
#include "sync/remote.h"

namespace quillora::sync::ledger {

inline constexpr std::size_t kMaxEventListing = 100000;
inline constexpr std::size_t kHistoryCacheThreshold = 32;
inline constexpr std::string_view kTooManyEvents = "同步变更数量超过当前处理上限，请联系支持进行安全归档";
inline constexpr std::string_view kHistoryMissing = "云端同步历史缺失或目录尚未完整，已停止本轮；未传播删除";
inline constexpr std::string_view kUnknownEventFile = "变更目录存在未知文件";
inline constexpr std::string_view kHistoryCacheTimedOut = "历史汇总缓存读取超过 120 秒，改用可续传的逐条读取";

struct HistoryTimings {
  std::chrono::milliseconds cache_read{std::chrono::seconds(120)};
  std::chrono::milliseconds cache_upload{std::chrono::seconds(20)};
};

// Runs fn(stop) inside one wait of the frame; the stop token is also requested
// once `limit` passes. timed_out tells which.
template <class Fn>
auto wait_with_deadline(local_operation::RoundFrame& frame, std::chrono::milliseconds limit, bool& timed_out, Fn&& fn);

// A failed store call keeps its kind.
std::expected<EventSet, StoreError> load_remote_history(const RoundContext& ctx, local_operation::RoundFrame& frame,
                                     const remote::RemoteBackend& backend, std::string_view store,
                                     std::string_view target_id, const HistoryTimings& timings = {});

// Builds the history cache of `events` (32 or more) and uploads it when its
// digest differs from the one last uploaded; a cache that cannot be built,
// a failed or late upload change nothing. Run after the graph check of the
// history step, and again by a round that published changes, so the cache a
// device with nothing yet reads already holds them.
std::expected<void, StoreError> publish_history_cache(const RoundContext& ctx, local_operation::RoundFrame& frame,
                                                      const remote::RemoteBackend& backend,
                                                      std::string_view target_id, const EventSet& events,
                                                      const HistoryTimings& timings = {});

// ---- implementation of the template ---------------------------------------

namespace detail {
// Requests `source` after `limit` unless finished first; sets `fired`.
class Deadline {
 public:
  Deadline(std::stop_source source, std::chrono::milliseconds limit);
  ~Deadline();
  bool fired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};
}  // namespace detail

template <class Fn>
auto wait_with_deadline(local_operation::RoundFrame& frame, std::chrono::milliseconds limit, bool& timed_out, Fn&& fn) {
  return frame.wait([&](std::stop_token outer) {
    std::stop_source source;
    std::stop_callback link(outer, [&] { source.request_stop(); });
    detail::Deadline deadline(source, limit);
    auto result = fn(source.get_token());
    timed_out = deadline.fired() && !outer.stop_requested();
    return result;
  });
}

}  // namespace quillora::sync::ledger
