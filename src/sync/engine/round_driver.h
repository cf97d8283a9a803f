// The round driver: the single road into a sync round.
//
// run_sync_round sends OneDrive to the legacy manifest round and WebDAV and
// Baidu netdisk to the ledger round, runs it through run_preemptible and
// always gives a SyncResult: an abandoned round (a local change, a poisoned
// operation lock) is reported as from_error of its text. After a ledger round
// whose first error is neither the round-busy text nor a notice about a
// skipped local file, record_round_outcome stores that error as the target's
// last error. The events "quillora-sync-started"
// and "quillora-sync-finished" are the callers' to emit.
//
// A caller's own stop (the watcher's) ends the round at its next wait as if
// the round had been dropped: the yield recorder fires when it is armed, the
// store request under way is cancelled, and nothing further is recorded; the
// result then carries the owner's stop text.
//
// run_sync_round_baidu_guarded runs the same round under the Baidu
// authorization guard: at the start and at every resume after a wait it takes
// baidu_auth::baidu_auth_lock before the local operation lock and compares
// baidu_auth::baidu_auth_generation with the captured value; it holds the lock for
// the whole step and gives it back at every wait. A changed generation ends
// the round at that point with kBaiduAuthChanged, a poisoned guard with
// kBaiduAuthLockUnavailable; neither is recorded as the target's last error.
// The guard counts as poisoned once a guarded step ended by an unhandled
// failure while holding the lock; it stays so for the life of the process.
// run_baidu_health_check runs the remote self-test under the same guard.
// Lock order: baidu_auth_lock, the local operation lock, the writer mutex.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "sync/engine/health_check.h"
#include "sync/engine/round_context.h"
#include "sync/local_operation.h"
#include "sync/remote.h"
#include "sync/sync_result.h"

namespace quillora::sync::engine {

inline constexpr std::string_view kBaiduAuthChanged = "授权已改变，已取消旧同步任务";
inline constexpr std::string_view kBaiduAuthLockUnavailable = "授权存储锁不可用";

// One round of the notes folder against the store; never throws.
SyncResult run_sync_round(const RoundContext& ctx, const std::filesystem::path& notes_root,
                          const remote::RemoteBackend& backend, local_operation::RoundOwner owner = {});

// The round under the Baidu authorization guard; an error text instead of a
// result only for the guard's two texts.
std::expected<SyncResult, std::string> run_sync_round_baidu_guarded(std::uint64_t captured_generation,
                                                                    const RoundContext& ctx,
                                                                    const std::filesystem::path& notes_root,
                                                                    const remote::RemoteBackend& backend,
                                                                    std::stop_token stop = {});

// Stores the text as the last error of the store's ledger target for this
// notes folder. Silent: OneDrive, an unknown identity (WebDAV address that
// does not form, no cached Baidu identity), no registered target and every
// database failure record nothing.
void record_round_outcome(const RoundContext& ctx, const std::filesystem::path& notes_root,
                          const remote::RemoteBackend& backend, std::string_view error) noexcept;

// The self-test of a Baidu store under the guard, checked before and after
// each of its store steps; an error text for the guard's two texts.
std::expected<SyncHealthReport, std::string> run_baidu_health_check(std::uint64_t captured_generation,
                                                                    const remote::RemoteBackend& backend,
                                                                    const RoundContext& ctx,
                                                                    std::stop_token stop = {});

// Whether the guard is poisoned (see above). Other holders of
// baidu_auth_lock poison it when their job ends by an unhandled failure.
bool baidu_guard_poisoned();
void poison_baidu_guard() noexcept;

}  // namespace quillora::sync::engine
