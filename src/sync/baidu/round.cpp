/*
 * Runs a sync round so that it is told to stop when the caller asks or the sign-in generation
 * moves. Each attempt obtains a token and builds a client from it, then run_watched runs the round
 * on a worker thread while the calling thread polls. Both threads share one optional outcome under
 * a mutex.
 */
#include "sync/baidu/round.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "lock/secret.h"
#include "sync/baidu_auth.h"

namespace quillora::sync::baidu {
namespace {

using RoundOutcome = std::expected<SyncResult, std::string>;

// Runs the round on its own thread and watches the generation meanwhile.
RoundOutcome run_watched(const BaiduRound& round, const BaiduClient& client, std::uint64_t g0,
                         const std::stop_token& outer) {
  std::stop_source stop_round;
  std::stop_callback forward(outer, [&] { stop_round.request_stop(); });
  std::mutex mutex;
  std::condition_variable done;
  std::optional<RoundOutcome> outcome;
  std::jthread worker([&] {
    RoundOutcome result = [&]() -> RoundOutcome {
      // A std::exception leaving the thread's function would end the process, so it becomes an
      // error text.
      try {
        return round(client, g0, stop_round.get_token());
      } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
      }
    }();
    std::lock_guard guard(mutex);
    outcome = std::move(result);
    done.notify_all();
  });
  bool changed = false;
  {
    std::unique_lock guard(mutex);
    while (!outcome) {
      if (done.wait_for(guard, client.settings().watch_interval, [&] { return outcome.has_value(); })) break;
      if (baidu_auth::baidu_auth_generation.load() != g0) {
        changed = true;
        stop_round.request_stop();
        break;
      }
    }
  }
  // Joined after the lock is released, because the worker needs the mutex to store its outcome,
  // and before returning, because it uses these locals.
  worker.join();
  // A change wins even if the worker stored a result after the stop request.
  if (changed) return std::unexpected(std::string(kRoundAuthChanged));
  return std::move(*outcome);
}

}  // namespace

SyncResult run_baidu_round_guarded(const BaiduRound& round, std::string_view access_token,
                                   std::string_view client_id, std::string_view client_secret,
                                   std::string_view refresh_token, const std::stop_token& stop) {
  // Read once before the first refresh, so both attempts are measured against the same generation.
  const std::uint64_t g0 = baidu_auth::baidu_auth_generation.load();
  std::string current(access_token);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto token = baidu_auth::refresh_baidu_token(current, client_id, client_secret, refresh_token, attempt == 2, stop);
    if (!token) return SyncResult::from_error(token.error());
    current = *token;
    const auto client = baidu_http_client(current);
    RoundOutcome outcome = run_watched(round, *client, g0, stop);
    if (!outcome) return SyncResult::from_error(outcome.error());
    // Only the first attempt can be repeated; the second one's result is returned as it is, even
    // with kAuth.
    if (attempt == 1 && outcome->has_kind(StoreErrorKind::kAuth)) continue;
    return std::move(*outcome);
  }
  return SyncResult::from_error(std::string(kRoundAuthChanged));
}

}  // namespace quillora::sync::baidu
