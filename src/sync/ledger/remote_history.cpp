/*
 * Builds the full set of a target's remote events in memory and keeps a local table of them, so
 * that later rounds download just what is new. Events come from the local cache table first, then
 * from the bulk history file, then from single downloads, and each source supplies what the
 * earlier ones lacked. The set is returned once its change graph computes. Publishing works from
 * the same set and the digest stored for the target. Bulk transfers run under a Deadline, whose
 * detached thread shares a small locked state with the waiting call.
 */
#include "sync/ledger/remote_history.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/hash.h"
#include "sync/ledger/change_graph.h"
#include "sync/ledger/event_intake.h"
#include "sync/ledger/history_cache.h"
#include "sync/ledger/round_bookkeeping.h"

namespace quillora::sync::ledger {

namespace detail {

// Held by shared_ptr from both the Deadline and its thread, so it lives until the later of the two
// lets go. The mutex guards both flags.
struct Deadline::State {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool fired = false;
};

// The thread is detached, so it captures the state and a copy of the stop source, never `this`;
// copies of a stop_source share one stop state.
Deadline::Deadline(std::stop_source source, std::chrono::milliseconds limit) : state_(std::make_shared<State>()) {
  std::thread([state = state_, source, limit]() mutable {
    std::unique_lock lock(state->m);
    // The predicate covers spurious wakeups and a finish that comes before the wait starts. With a
    // limit of 120 s and a call that takes 3 s, the destructor sets done, the wait returns true
    // and no stop is requested.
    if (!state->cv.wait_for(lock, limit, [&] { return state->done; })) {
      state->fired = true;
      // Stop callbacks on this source run on this thread while the mutex is held, so they must not
      // call fired().
      source.request_stop();
    }
  }).detach();
}

// Does not join: the thread wakes, sees done and ends by itself. Taking the lock waits out a stop
// request in progress, so none starts after the destructor returns.
Deadline::~Deadline() {
  std::lock_guard lock(state_->m);
  state_->done = true;
  state_->cv.notify_all();
}

bool Deadline::fired() const {
  std::lock_guard lock(state_->m);
  return state_->fired;
}

}  // namespace detail

namespace {

std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Callers cut the last five characters to get the event id, so this suffix and their `size() - 5`
// must change together.
bool is_event_name(std::string_view name) { return name.size() >= 5 && name.ends_with(".json"); }

// A row that does not parse is left out of the returned set, so the caller counts its id as
// missing and obtains the event again. A failed delete ends the load.
Result<EventSet> load_cache_quarantined(const RoundContext& ctx, std::string_view store, std::string_view target_id) {
  auto rows = load_cached_events(ctx, target_id);
  if (!rows) return std::unexpected(rows.error());
  EventSet events;
  for (auto& [id, json] : *rows) {
    auto change = parse_change(json);
    if (change) {
      events.emplace(std::move(id), std::move(*change));
      continue;
    }
    insert_sync_log(ctx, id, store, target_id, "event_cache", "discarded", change.error());
    auto removed = with_writer(ctx, [&](db::Connection& conn) {
      auto st = conn.prepare_cached("DELETE FROM sync_event_cache WHERE target_id=?1 AND event_id=?2");
      st->bind(1, std::string(target_id));
      st->bind(2, id);
      st->exec();
    });
    if (!removed) return std::unexpected(removed.error());
  }
  return events;
}

}  // namespace

std::expected<EventSet, StoreError> load_remote_history(const RoundContext& ctx, local_operation::RoundFrame& frame,
                                     const remote::RemoteBackend& backend, std::string_view store,
                                     std::string_view target_id, const HistoryTimings& timings) {
  auto cached = load_cache_quarantined(ctx, store, target_id);
  if (!cached) return std::unexpected(cached.error());
  EventSet events = std::move(*cached);

  auto listing = frame.wait([&](std::stop_token stop) {
    return remote::list_recursive(backend, kEventsDir, stop, remote::ListingDetail::kNamesAndSizes);
  });
  if (!listing) return std::unexpected(listing.error());
  // The count includes directories, since the listing has not been filtered yet.
  if (listing->size() > kMaxEventListing) return std::unexpected(std::string(kTooManyEvents));

  // Ids come from the file name alone, so the same name in two directories counts once.
  std::set<std::string> listed;
  for (const auto& entry : *listing) {
    if (entry.is_dir) continue;
    const auto name = file_name_of(entry.path);
    if (is_event_name(name)) listed.emplace(name.substr(0, name.size() - 5));
  }
  // An event seen in an earlier round must still be listed. If the cache holds a and b but the
  // listing shows a and c, the load stops here rather than go on with a history that has lost b.
  for (const auto& [id, change] : events)
    if (!listed.contains(id)) return std::unexpected(std::string(kHistoryMissing));

  auto stored = load_target_round_progress(ctx, target_id);
  if (!stored) return std::unexpected(stored.error());
  RoundProgress progress = stored->value_or(new_round_progress());
  begin_round_phase(progress, "remote", static_cast<std::uint32_t>(listed.size()));
  // Set after begin_round_phase, which resets processed to zero; events already cached count as
  // done.
  progress.processed = static_cast<std::uint32_t>(events.size());
  auto save = [&]() { return store_target_round_progress(ctx, target_id, progress); };
  if (auto r = save(); !r) return std::unexpected(r.error());

  // Each held id was found in the listing above, so the difference is the exact number missing.
  // With 10 held, 41 listed gives 31 and goes to single downloads, while 42 gives 32 and tries the
  // bulk file first.
  const std::size_t missing = listed.size() > events.size() ? listed.size() - events.size() : 0;
  if (missing >= kHistoryCacheThreshold) {
    progress.current_path = "读取经过校验的历史汇总缓存";
    if (auto r = save(); !r) return std::unexpected(r.error());
    bool timed_out = false;
    auto bytes = wait_with_deadline(frame, timings.cache_read, timed_out, [&](std::stop_token stop) {
      return remote::download(backend, kHistoryCachePath, kMaxHistoryCacheBytes, stop);
    });
    // A reason set here does not end the load: it is logged, and the single downloads below fetch
    // what is still missing.
    std::optional<std::string> fallback;
    // Tested before the result, so a read past its limit is logged as a timeout whatever the
    // download returned.
    if (timed_out) {
      fallback = std::string(kHistoryCacheTimedOut);
    } else if (!bytes) {
      fallback = bytes.error().kind == StoreErrorKind::kTooLarge ? std::string(kHistoryCacheTooLarge)
                                                                 : bytes.error().text;
    } else {
      auto verified = parse_history_cache(*bytes, listed);
      if (!verified) {
        fallback = verified.error();
      } else {
        // Events already held are in the cache table: only the others are stored.
        std::erase_if(*verified, [&](const auto& entry) { return events.contains(entry.first); });
        // Stored before the loop below moves the changes out of `verified`.
        if (auto r = cache_events(ctx, target_id, *verified); !r) return std::unexpected(r.error());
        // The remote holds these bytes: a cache built to the same bytes
        // later is not sent back.
        if (auto d = load_history_pack_digest(ctx, target_id); !d) return std::unexpected(d.error());
        if (auto r = store_history_pack_digest(ctx, target_id, hash::sha256_hex(*bytes)); !r)
          return std::unexpected(r.error());
        for (auto& [id, change] : *verified) events.insert_or_assign(id, std::move(change));
        progress.processed = static_cast<std::uint32_t>(events.size());
        if (auto r = save(); !r) return std::unexpected(r.error());
      }
    }
    if (fallback)
      insert_sync_log(ctx, kHistoryCachePath, store, target_id, "history_cache", "fallback", *fallback);
  }

  std::vector<FetchItem> fetch;
  // Guards against fetching an id twice when its file name appears in more than one directory.
  std::set<std::string> queued;
  for (const auto& entry : *listing) {
    if (entry.is_dir) continue;
    const std::string name(file_name_of(entry.path));
    // The first pass skipped such names; here one ends the load before the single downloads start.
    if (!is_event_name(name)) return std::unexpected(std::string(kUnknownEventFile));
    std::string id = name.substr(0, name.size() - 5);
    if (events.contains(id)) continue;
    // Applies to events still to be fetched, as held ones were skipped above.
    if (entry.size > kMaxEventBytes) return std::unexpected(std::string(kEventTooLarge));
    if (queued.insert(id).second) fetch.push_back({std::move(id), name});
  }

  // Each fetched event is cached at once; the cache rows and the progress
  // reach the disk together, every batch and at the end (a flushed save).
  std::optional<StoreError> failure;
  std::uint32_t unsaved = 0;
  auto saved_at = std::chrono::steady_clock::now();
  // The wait returns nothing, so the callback leaves its error in `failure` and returns false.
  frame.wait([&](std::stop_token stop) {
    fetch_remote_events(backend, fetch, stop, [&](FetchResult r) {
      if (!r) {
        failure = r.error();
        return false;
      }
      if (auto c = cache_event(ctx, target_id, r->first, r->second); !c) {
        failure = c.error();
        return false;
      }
      progress.current_path = "历史记录 " + r->first;
      events.insert_or_assign(r->first, std::move(r->second));
      // Taken from the set's size rather than incremented, so cached events are included and a
      // repeated id is not counted twice.
      progress.processed = static_cast<std::uint32_t>(events.size());
      // A save is due when either the count or the time limit is reached; the time is checked only
      // as an event arrives.
      if (++unsaved < kProgressBatchPaths && std::chrono::steady_clock::now() - saved_at < kProgressBatchTime)
        return true;
      unsaved = 0;
      saved_at = std::chrono::steady_clock::now();
      if (auto s = save(); !s) {
        failure = s.error();
        return false;
      }
      return true;
    });
  });
  // Runs after a failure too, so events fetched before it are kept for the next round. An earlier
  // failure takes precedence over an error from this save.
  if (unsaved > 0)
    if (auto s = save(); !s && !failure) failure = s.error();
  if (failure) return std::unexpected(std::move(*failure));

  // The heads themselves are not used, just whether they can be computed. This needs the whole
  // set, and it comes before publishing so that a set failing the check is not uploaded.
  if (auto heads = compute_change_heads(events); !heads) return std::unexpected(heads.error());

  if (auto r = publish_history_cache(ctx, frame, backend, target_id, events, timings); !r)
    return std::unexpected(std::move(r.error()));
  return events;
}

std::expected<void, StoreError> publish_history_cache(const RoundContext& ctx, local_operation::RoundFrame& frame,
                                                      const remote::RemoteBackend& backend,
                                                      std::string_view target_id, const EventSet& events,
                                                      const HistoryTimings& timings) {
  // The same threshold as on the reading side: with 31 events in total a device can never miss 32,
  // so it would not read the file.
  if (events.size() < kHistoryCacheThreshold) return {};
  auto bytes = build_history_cache(events);
  if (!bytes) return {};
  // Taken before the upload, which moves the bytes away.
  const std::string digest = hash::sha256_hex(*bytes);
  auto stored_digest = load_history_pack_digest(ctx, target_id);
  if (!stored_digest) return std::unexpected(stored_digest.error());
  if (*stored_digest == digest) return {};
  bool timed_out = false;
  auto up = wait_with_deadline(frame, timings.cache_upload, timed_out, [&](std::stop_token stop) {
    return remote::upload(backend, kHistoryCachePath, std::move(*bytes), stop);
  });
  // The digest is stored only for an upload that succeeded within its limit. Otherwise the old
  // digest stays and the next call tries again.
  if (up && !timed_out)
    if (auto r = store_history_pack_digest(ctx, target_id, digest); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace quillora::sync::ledger
