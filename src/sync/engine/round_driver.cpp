/*
 * Runs one sync round through run_preemptible and turns what comes back, a result or an abandon
 * text, into a SyncResult. Both entry points meet in drive; the Baidu one adds a BaiduGuard whose
 * resume and suspend bracket the steps between waits. The guard and the health check share the
 * process-wide guard_poisoned flag and compare a generation captured earlier with the current one.
 * A failed ledger round may go on to record_round_outcome, but not once it was dropped.
 */
#include "sync/engine/round_driver.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <variant>

#include "sync/baidu_auth.h"
#include "sync/engine/manifest_round.h"
#include "sync/ledger/change.h"
#include "sync/ledger/ledger_db.h"
#include "sync/ledger/round.h"
#include "sync/ledger/status.h"

namespace quillora::sync::engine {
namespace {

std::atomic<bool> guard_poisoned{false};

struct Driven {
  SyncResult result;
  bool dropped = false;  // ended by an outer owner: nothing more is recorded
};

// The Baidu authorization guard of one task, as a frame owner's resume and
// suspend.
struct BaiduGuard {
  std::uint64_t captured;
  // Deferred, so building the guard takes nothing and the first resume() does. If the lock were
  // already owned then, lock.lock() would throw.
  std::unique_lock<std::mutex> lock{baidu_auth::baidu_auth_lock, std::defer_lock};
  bool refused = false;

  std::optional<std::string> resume() {
    lock.lock();
    std::optional<std::string> refusal;
    if (guard_poisoned.load()) {
      refusal = std::string(kBaiduAuthLockUnavailable);
    } else if (baidu_auth::baidu_auth_generation.load() != captured) {
      // Any difference counts, not just a higher number: with 4 captured, a current 5 refuses, and
      // so would a 3.
      refusal = std::string(kBaiduAuthChanged);
    }
    if (refusal) {
      // Given back before returning, so a refused task holds nobody up while its round unwinds.
      lock.unlock();
      refused = true;
    }
    return refusal;
  }
  void suspend(bool failed) noexcept {
    // Set before the unlock, so the next task to get the lock already sees it.
    if (failed) guard_poisoned.store(true);
    // After a refusal resume() has already released the lock, and unlock() on a lock not owned
    // throws, which would end the process from this noexcept function.
    if (lock.owns_lock()) lock.unlock();
  }
};

Driven drive(const RoundContext& ctx, const std::filesystem::path& root, const remote::RemoteBackend& backend,
             local_operation::RoundOwner owner, const BaiduGuard* guard) {
  const bool legacy = std::holds_alternative<onedrive::OneDriveClient>(backend);
  // Copied here because owner is moved into run_preemptible below, while the stop and its text are
  // still needed afterwards.
  const std::stop_token stop = owner.stop;
  const std::string stop_text = owner.stop_text;
  auto outcome = local_operation::run_preemptible(
      [&](local_operation::RoundFrame& frame) {
        return legacy ? run_manifest_round(frame, root, ctx, backend)
                      : ledger::run_ledger_round(frame, ctx, root, backend);
      },
      std::move(owner));
  Driven driven;
  if (outcome) {
    driven.result = std::move(*outcome);
  } else {
    // A stop request alone is not enough: the round may have failed for another reason in the
    // meantime, so the text must match too. A refusal needs no text check, because resume() leaves
    // its mark in guard->refused.
    driven.dropped = (guard && guard->refused) || (stop.stop_requested() && outcome.error() == stop_text);
    // A round that gave way to a local file operation is due again once it ends.
    const StoreErrorKind kind = outcome.error() == local_operation::kRoundYielded ? StoreErrorKind::kDeferred
                                                                                 : StoreErrorKind::kOther;
    // The kind is worked out in its own statement above because the text is moved away here.
    driven.result = SyncResult::from_error({kind, std::move(outcome.error())});
  }
  // The first error alone decides: when it is a notice, nothing is recorded even if other errors
  // follow it.
  if (!driven.dropped && !legacy && !driven.result.errors.empty() &&
      driven.result.errors.front() != local_operation::kRoundBusy &&
      driven.result.kind_of(0) != StoreErrorKind::kNotice) {
    record_round_outcome(ctx, root, backend, driven.result.errors.front());
  }
  return driven;
}

}  // namespace

SyncResult run_sync_round(const RoundContext& ctx, const std::filesystem::path& notes_root,
                          const remote::RemoteBackend& backend, local_operation::RoundOwner owner) {
  return drive(ctx, notes_root, backend, std::move(owner), nullptr).result;
}

std::expected<SyncResult, std::string> run_sync_round_baidu_guarded(std::uint64_t captured_generation,
                                                                    const RoundContext& ctx,
                                                                    const std::filesystem::path& notes_root,
                                                                    const remote::RemoteBackend& backend,
                                                                    std::stop_token stop) {
  BaiduGuard guard{captured_generation};
  local_operation::RoundOwner owner;
  owner.stop = std::move(stop);
  owner.stop_text = std::string(kBaiduAuthChanged);
  // Both callbacks hold guard by reference, so it must outlive the round; it does, since drive
  // returns after run_preemptible has.
  owner.resume = [&guard] { return guard.resume(); };
  owner.suspend = [&guard](bool failed) { guard.suspend(failed); };
  Driven driven = drive(ctx, notes_root, backend, std::move(owner), &guard);
  if (driven.dropped) return std::unexpected(driven.result.errors.front());
  return std::move(driven.result);
}

void record_round_outcome(const RoundContext& ctx, const std::filesystem::path& notes_root,
                          const remote::RemoteBackend& backend, std::string_view error) noexcept {
  try {
    std::optional<std::string> identity;
    if (const auto* dav = std::get_if<webdav::WebDavClient>(&backend)) {
      auto formed = webdav::webdav_remote_identity(*dav);
      if (!formed) return;
      identity = std::move(*formed);
    } else if (std::holds_alternative<baidu::BaiduClient>(backend)) {
      identity = baidu_auth::cached_baidu_identity();
      if (!identity) return;
    } else {
      return;  // legacy targets are not ledger targets
    }
    // The target is looked up by store name, notes folder and identity together, then updated by
    // its id. A target that is not found is not created.
    auto status = ledger::load_target_status(ctx, remote::name(backend), notes_root, identity);
    if (!status || !status->target_id) return;
    const std::string target = *status->target_id;
    const std::string text(error);
    (void)ledger::with_writer(ctx, [&](db::Connection& conn) {
      auto stmt = conn.prepare_cached("UPDATE sync_targets SET last_error=?1 WHERE id=?2");
      stmt->bind(1, text);
      stmt->bind(2, target);
      stmt->exec();
    });
  } catch (...) {
    // every failure here is silent
  }
}

std::expected<SyncHealthReport, std::string> run_baidu_health_check(std::uint64_t captured_generation,
                                                                    const remote::RemoteBackend& backend,
                                                                    const RoundContext& ctx,
                                                                    std::stop_token stop) {
  struct Refused {
    std::string text;
  };
  // Holds the lock for the comparison alone, unlike the guarded round, which keeps it for a whole
  // step. Refused does not derive from std::exception, so handlers for that type let it pass.
  const auto check = [captured_generation] {
    std::lock_guard lock(baidu_auth::baidu_auth_lock);
    if (guard_poisoned.load()) throw Refused{std::string(kBaiduAuthLockUnavailable)};
    if (baidu_auth::baidu_auth_generation.load() != captured_generation) throw Refused{std::string(kBaiduAuthChanged)};
  };
  try {
    SyncHealthReport report = run_health_check(backend, ctx, std::move(stop), check);
    // Asked once more when the report is complete, so a generation that changed during the last
    // step yields an error instead of the report.
    check();
    return report;
  } catch (const Refused& refused) {
    return std::unexpected(refused.text);
  }
}

bool baidu_guard_poisoned() { return guard_poisoned.load(); }

void poison_baidu_guard() noexcept { guard_poisoned.store(true); }

}  // namespace quillora::sync::engine
