/*
 * Runs sync rounds when local files change, when the set interval has passed or when a retry is
 * due. File events go through a locked queue; the watcher thread pops one, ignores it if it does
 * not matter, otherwise waits for writing to settle and then runs one round for the configured
 * remote. The round's error kinds decide what follows: success clears the retry, a failure that
 * may pass schedules one with a growing delay, and refused credentials stop further rounds.
 * Closing the queue or setting the stop flag ends the loop.
 */
#include "sync/watcher.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "library/own_names.h"
#include "lock/secret.h"
#include "sync/baidu/round.h"
#include "sync/baidu_auth.h"
#include "sync/engine/round_driver.h"
#include "sync/local_operation.h"
#include "sync/remote.h"

namespace quillora::sync::watcher {
namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> logger() { return log::get(kLogTarget); }

void emit_quietly(const EmitEvent& emit, std::string_view event, const Json& payload) {
  if (!emit) return;
  try {
    emit(event, payload);
  } catch (...) {
    // a failed emit changes nothing
  }
}

// ["a", "b"]
std::string quoted_paths(const std::vector<std::filesystem::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + text::lossy_utf8(paths[i].native()) + "\"";
  }
  return out + "]";
}

// Changes below these folders, at any depth, do not wake the sync.
constexpr own_names::Kinds kUnwatchedFolders{own_names::Kind::trash, own_names::Kind::sync_backup};

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

SyncResult run_baidu(const BaiduRemote& remote, const RoundContext& ctx, const std::filesystem::path& folder,
                     const std::stop_token& stop) {
  const baidu::BaiduRound round = [&](const baidu::BaiduClient& client, std::uint64_t generation,
                                      std::stop_token round_stop) -> std::expected<SyncResult, std::string> {
    // The token comes from the client handed in, not from remote, so each call of this function
    // works with the token that call was given.
    const remote::RemoteBackend backend(std::in_place_type<baidu::BaiduClient>, client.access_token(),
                                        client.settings());
    return engine::run_sync_round_baidu_guarded(generation, ctx, folder, backend, std::move(round_stop));
  };
  return baidu::run_baidu_round_guarded(round, remote.access_token, remote.client_id, remote.client_secret,
                                        remote.refresh_token, stop);
}

}  // namespace

void EventQueue::push(fs_watch::Event event) {
  {
    std::lock_guard lock(mutex_);
    // Events after close are dropped, which lets the reader drain what is queued and then see
    // kClosed.
    if (closed_) return;
    events_.push_back(std::move(event));
  }
  ready_.notify_one();
}

void EventQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

EventQueue::Pop EventQueue::pop_for(milliseconds timeout, fs_watch::Event& out) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [&] { return !events_.empty() || closed_; });
  // Checked before closed_, so events queued before the close are still delivered. out is written
  // only here.
  if (!events_.empty()) {
    out = std::move(events_.front());
    events_.pop_front();
    return Pop::kEvent;
  }
  return closed_ ? Pop::kClosed : Pop::kTimeout;
}

SyncInterval& sync_interval_seconds() {
  static SyncInterval interval;
  return interval;
}

std::uint64_t load_sync_interval() {
  SyncInterval& interval = sync_interval_seconds();
  std::lock_guard lock(interval.mutex);
  return interval.seconds;
}

void store_sync_interval(std::uint64_t seconds) {
  SyncInterval& interval = sync_interval_seconds();
  std::lock_guard lock(interval.mutex);
  interval.seconds = seconds;
}

bool is_relevant_change(const fs_watch::Event& event) {
  if (event.kind == fs_watch::EventKind::kAccess || event.kind == fs_watch::EventKind::kOther) return false;
  for (const auto& path : event.paths) {
    std::string p = text::lossy_utf8(path.native());
    std::replace(p.begin(), p.end(), '\\', '/');
    // A skipped path does not settle the event: one that names both a .tmp file and a note still
    // counts because of the note.
    if (own_names::any_segment_is(p, kUnwatchedFolders, /*folders_only=*/true)) continue;
    const own_names::Kind kind = own_names::classify(own_names::last_segment(p));
    if (kind == own_names::Kind::download_side || kind == own_names::Kind::vault_id || ends_with(p, ".tmp")) continue;
    return true;
  }
  return false;
}

bool is_retryable_round(const SyncResult& result) {
  // Refused credentials win: kTransient with kAuth gives false, kDeferred with kOther true,
  // kStorageFull alone false.
  return !result.has_kind(StoreErrorKind::kAuth) &&
         (result.has_kind(StoreErrorKind::kTransient) || result.has_kind(StoreErrorKind::kDeferred));
}

bool wait_for_settle(EventQueue& queue, const StopFlag& stop, milliseconds quiet, milliseconds cap) {
  // A relevant change moves calm but not hard. With quiet 2 s and cap 10 s, changes at 1 s and 2.5
  // s put the end at 4.5 s; changes that keep coming end the wait at 10 s.
  const auto hard = Clock::now() + cap;
  auto calm = Clock::now() + quiet;
  for (;;) {
    if (stop.requested()) return false;
    const auto deadline = std::min(hard, calm);
    const auto now = Clock::now();
    if (now >= deadline) return true;
    fs_watch::Event event;
    // Rounded up, since a remainder below one millisecond would otherwise become a zero wait and
    // end the settling early.
    const auto left = std::chrono::ceil<milliseconds>(deadline - now);
    switch (queue.pop_for(left, event)) {
      case EventQueue::Pop::kTimeout:
      case EventQueue::Pop::kClosed:
        return true;
      case EventQueue::Pop::kEvent:
        if (is_relevant_change(event)) calm = Clock::now() + quiet;
        break;
    }
  }
}

std::expected<void, RoundFailure> run_watched_round(const WatchRemote& remote, const RoundContext& ctx,
                                                   const EmitEvent& emit, const std::filesystem::path& notes_folder,
                                                   std::stop_token stop) {
  // Taken before the round so that a change of the Baidu sign-in while it runs shows up in the
  // comparison afterwards.
  const std::uint64_t generation_before = baidu_auth::baidu_auth_generation.load();
  emit_quietly(emit, kSyncStarted, Json(nullptr));
  local_operation::RoundOwner owner;
  owner.stop = stop;
  SyncResult result;
  if (const auto* dav = std::get_if<WebDavRemote>(&remote)) {
    if (dav->address.empty()) return {};
    const remote::RemoteBackend backend(std::in_place_type<webdav::WebDavClient>, dav->address, dav->username,
                                        dav->password);
    result = engine::run_sync_round(ctx, notes_folder, backend, std::move(owner));
  } else if (const auto* drive = std::get_if<OneDriveRemote>(&remote)) {
    const remote::RemoteBackend backend(std::in_place_type<onedrive::OneDriveClient>, drive->access_token,
                                        drive->cloud, drive->root_mode);
    result = engine::run_sync_round(ctx, notes_folder, backend, std::move(owner));
  } else {
    result = run_baidu(std::get<BaiduRemote>(remote), ctx, notes_folder, stop);
  }
  // Abandoned on stop: as if the round had never reported.
  if (stop.stop_requested()) return {};
  // Returns before the finished event and the log, so a result obtained across a change of sign-in
  // is not reported.
  if (std::holds_alternative<BaiduRemote>(remote) && baidu_auth::baidu_auth_generation.load() != generation_before)
    return std::unexpected(RoundFailure{std::string(baidu_auth::kAuthChanged)});

  emit_quietly(emit, kSyncFinished, Json(result));
  const auto log = logger();
  for (const std::string& error : result.errors) log->error("同步错误: {}", error);
  log->info("同步完成: ↑{} ↓{} ⚡{} ✓{}", result.uploaded, result.downloaded, result.conflicts, result.skipped);
  if (result.errors.empty()) return {};
  // The text is joined below for display; the two flags come from the error kinds, and
  // watcher_thread decides by them.
  RoundFailure failure{{}, result.has_kind(StoreErrorKind::kAuth), is_retryable_round(result)};
  for (std::size_t i = 0; i < result.errors.size(); ++i) {
    if (i) failure.text += kErrorSeparator;
    failure.text += result.errors[i];
  }
  return std::unexpected(std::move(failure));
}

void watcher_thread(WatcherContext context) {
  const WatcherTimings& t = context.timings;
  const auto log = logger();
  auto last_round_end = Clock::now();
  // Due at once, so the first round needs no file change.
  std::optional<Clock::time_point> retry_at = last_round_end;
  std::uint64_t backoff = t.backoff_first_seconds;
  bool auth_blocked = false;
  const std::stop_token stop = context.stop->source.get_token();

  for (;;) {
    if (context.stop->requested()) break;
    bool changed = false;
    fs_watch::Event event;
    const auto popped = context.queue->pop_for(t.receive, event);
    if (popped == EventQueue::Pop::kClosed) break;
    if (popped == EventQueue::Pop::kEvent && is_relevant_change(event)) {
      log->info("检测到本地文件变更，等待写入稳定: {}", quoted_paths(event.paths));
      // False means stop was requested. Changes popped while waiting are covered by the one round
      // that follows.
      if (!wait_for_settle(*context.queue, *context.stop, t.quiet, t.settle_cap)) break;
      changed = true;
    }
    const std::uint64_t interval = load_sync_interval();
    const auto now = Clock::now();
    // Whole units only: with a unit of one second, 59.9 s counts as 59 and does not reach an
    // interval of 60. An interval of 0 turns the periodic round off.
    const bool interval_due =
        interval != 0 && static_cast<std::uint64_t>((now - last_round_end) / t.second) >= interval;
    const bool retry_due = retry_at && now >= *retry_at;
    // Tested after the pop, so events are still taken from the queue while blocked. Only a round
    // could clear the flag, and none runs any more.
    if (auth_blocked) continue;
    if (!changed && !interval_due && !retry_due) continue;

    const auto outcome = run_watched_round(context.remote, context.ctx, context.emit, context.notes_folder, stop);
    if (outcome) {
      retry_at.reset();
      backoff = t.backoff_first_seconds;
    } else {
      const RoundFailure& failure = outcome.error();
      log->error("同步失败: {}", failure.text);
      auth_blocked = failure.refused;
      retry_at.reset();
      if (!auth_blocked && failure.retry) {
        retry_at = Clock::now() + t.second * static_cast<std::int64_t>(backoff);
        // Limiting to half the maximum before doubling keeps the result within it: with a first
        // delay of 30 and a maximum of 300 the waits are 30, 60, 120, 240, then 2 * min(240, 150)
        // = 300.
        backoff = 2 * std::min(backoff, t.backoff_max_seconds / 2);
      } else {
        backoff = t.backoff_first_seconds;
      }
    }
    // Taken after the round, so its own duration does not count towards the interval; failed
    // rounds restart the interval too.
    last_round_end = Clock::now();
  }
  // Released while the queue and the rest of the context still exist.
  context.notifier.reset();
}

}  // namespace quillora::sync::watcher
