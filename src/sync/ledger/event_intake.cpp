/*
 * Turns remote event files into checked changes and keeps checked ones in a local table. In
 * fetch_remote_events, worker threads pass results through a queue to the calling thread; the
 * mutex guards the queue and its counters, and each worker waits until its result has been
 * handled. Cached events come back as JSON text, which the caller has to parse.
 */
#include "sync/ledger/event_intake.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quillora::sync::ledger {

// The id is recomputed from the parsed change, so content that does not belong to the file name's
// id is refused even when it is well formed. An oversized file gets its own message; other
// download errors go through prefixed, which adds the file name.
FetchResult fetch_event(const remote::RemoteBackend& backend, const FetchItem& item, std::stop_token stop) {
  const std::string path = std::string(kEventsDir) + "/" + item.file_name;
  auto bytes = remote::download(backend, path, kMaxEventBytes, stop);
  if (!bytes) {
    if (bytes.error().kind == StoreErrorKind::kTooLarge) return std::unexpected(std::string(kEventTooLarge));
    return std::unexpected(prefixed(std::string(kEventReadPrefix) + item.file_name + "]: ", std::move(bytes.error())));
  }
  auto change = parse_change(*bytes);
  if (!change) return std::unexpected(std::string(kEventParsePrefix) + change.error());
  if (auto bad = validate_change(*change)) return std::unexpected(*bad);
  if (change_event_id(*change) != item.event_id) return std::unexpected(std::string(kEventIdMismatch));
  return FetchedEvent{item.event_id, std::move(*change)};
}

void fetch_remote_events(const remote::RemoteBackend& backend, const std::vector<FetchItem>& items,
                         std::stop_token stop, const std::function<bool(FetchResult)>& on_result) {
  if (items.empty()) return;
  std::stop_source cancel;
  // If the caller's token is already stopped, this callback runs at once and no worker takes an
  // item. The inner source also lets a refusing on_result cancel the reads without touching the
  // caller's token.
  std::stop_callback link(stop, [&] { cancel.request_stop(); });
  std::mutex m;
  std::condition_variable cv;
  std::deque<FetchResult> done;
  std::size_t next = 0;
  std::size_t pushed = 0;   // results handed over
  std::size_t handled = 0;  // results the consumer has dealt with
  // Set before a thread starts: were workers to count themselves in, the consumer could see zero
  // and leave early.
  std::size_t live = std::min(kMaxEventFetches, items.size());

  // A worker takes its next item only once the consumer has dealt with its
  // last result, so a failure stops the queue before another read starts.
  auto work = [&] {
    while (true) {
      std::size_t index;
      {
        std::lock_guard lock(m);
        if (cancel.stop_requested() || next >= items.size()) break;
        index = next++;
      }
      FetchResult r = fetch_event(backend, items[index], cancel.get_token());
      std::unique_lock lock(m);
      done.push_back(std::move(r));
      // Results are handled in queue order, so the third one pushed is done once handled reaches
      // 3.
      const std::size_t ticket = ++pushed;
      cv.notify_all();
      cv.wait(lock, [&] { return handled >= ticket || cancel.stop_requested(); });
    }
    std::lock_guard lock(m);
    --live;
    cv.notify_all();
  };
  std::vector<std::thread> workers;
  // Copied because early workers may already lower live while this loop is still starting others.
  const std::size_t n = live;
  for (std::size_t i = 0; i < n; ++i) workers.emplace_back(work);

  while (true) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return !done.empty() || live == 0; });
    if (done.empty()) break;
    FetchResult r = std::move(done.front());
    done.pop_front();
    // Unlocked so that other workers can hand over results while on_result runs.
    lock.unlock();
    const bool go_on = !cancel.stop_requested() && on_result(std::move(r));
    lock.lock();
    if (!go_on) cancel.request_stop();
    ++handled;
    cv.notify_all();
    if (!go_on) break;
  }
  cancel.request_stop();
  {
    // Taking the mutex first means a worker that has tested its wait condition but is not yet
    // asleep cannot miss this wake-up.
    std::lock_guard lock(m);
    cv.notify_all();
  }
  for (auto& t : workers) t.join();
}

Result<std::vector<CachedEvent>> load_cached_events(const RoundContext& ctx, std::string_view target_id) {
  return with_writer(ctx, [&](db::Connection& conn) {
    std::vector<CachedEvent> rows;
    auto st = conn.prepare_cached("SELECT event_id,event_json FROM sync_event_cache WHERE target_id=?1");
    st->bind(1, std::string(target_id));
    while (st->executeStep()) rows.emplace_back(db::column_text(*st, 0), db::column_text(*st, 1));
    return rows;
  });
}

namespace {

constexpr const char* kCacheInsert =
    "INSERT OR IGNORE INTO sync_event_cache(target_id,event_id,event_json) VALUES (?1,?2,?3)";

void insert_cached(db::Connection& conn, std::string_view target_id, std::string_view event_id, const Change& c) {
  auto st = conn.prepare_cached(kCacheInsert);
  st->bind(1, std::string(target_id));
  st->bind(2, std::string(event_id));
  st->bind(3, canonical_change_json(c));
  st->exec();
}

}  // namespace

Result<void> cache_event(const RoundContext& ctx, std::string_view target_id, std::string_view event_id,
                         const Change& change) {
  return with_writer_unflushed(ctx, [&](db::Connection& conn) { insert_cached(conn, target_id, event_id, change); });
}

// One transaction covers the whole set, so many events cost one commit; ids already cached are
// ignored by the insert.
Result<void> cache_events(const RoundContext& ctx, std::string_view target_id, const EventSet& events) {
  return with_writer(ctx, [&](db::Connection& conn) {
    db::Transaction tx(conn);
    for (const auto& [id, change] : events) insert_cached(conn, target_id, id, change);
    tx.commit();
  });
}

}  // namespace quillora::sync::ledger
