/*
 * Serves the sync rounds, self-tests, status, audit and reset commands by turning JSON arguments
 * into calls on the sync engine and the ledger. A round reads its arguments, announces its start,
 * builds a RoundContext from the AppState, checks the folder, and only then builds a backend for
 * the engine. WebDAV and OneDrive follow the same path; Baidu work also compares a global
 * authorization generation, read at the outset, to notice a sign-in change under way. The reset
 * takes the round permit before it touches the watcher or the baselines.
 */
#include "commands/sync_commands.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "access/path_policy.h"
#include "commands/cloud_auth_commands.h"
#include "core/error.h"
#include "lock/secret.h"
#include "bridge/command_args.h"
#include "sync/engine/health_check.h"
#include "sync/engine/legacy_state.h"
#include "sync/engine/legacy_status.h"
#include "sync/engine/round_driver.h"
#include "sync/engine/status_form.h"
#include "sync/baidu/round.h"
#include "sync/baidu_auth.h"
#include "sync/ledger/round_bookkeeping.h"
#include "sync/ledger/status.h"
#include "sync/ledger/targets.h"
#include "sync/onedrive.h"
#include "sync/remote.h"
#include "sync/watcher.h"
#include "sync/local_operation.h"
#include "sync/watcher_control.h"
#include "sync/webdav.h"

namespace quillora::commands {
namespace {

using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;
using bridge::optional_arg;
namespace engine = sync::engine;
namespace ledger = sync::ledger;
namespace remote = sync::remote;
namespace watcher = sync::watcher;
using sync::SyncResult;

constexpr std::uint32_t kDefaultAuditLimit = 30;

// A missing argument becomes the fallback, so callers cannot tell it from the same text given
// explicitly; where that matters, optional_arg is used directly.
std::string optional_text(const CommandContext& ctx, const Json& args, std::string_view key,
                          std::string_view fallback = "") {
  return optional_arg<std::string>(ctx, args, key).value_or(std::string(fallback));
}

// Turns a ledger failure into the Error that fails the command. The if constexpr lets Result<void>
// through, which has no value to move out.
template <class T>
T value_or_throw(ledger::Result<T> outcome) {
  if (!outcome) throw Error(std::move(outcome.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*outcome);
}

std::string text_arg(const CommandContext& ctx, const Json& args, std::string_view key) {
  return bridge::required_arg<std::string>(ctx, args, key);
}

// For events that must not decide a command's outcome: whatever ctx.emit throws is dropped.
void emit_quietly(const CommandContext& ctx, std::string_view event, const Json& payload) {
  try {
    ctx.emit(event, payload);
  } catch (...) {
    // a failed emit changes nothing
  }
}

// ---- rounds ----

Json round_reply(CommandContext& ctx, const SyncResult& result) {
  // Listeners and the caller get the same JSON, so a round's errors reach both.
  Json reply(result);
  emit_quietly(ctx, watcher::kSyncFinished, reply);
  return reply;
}

Json webdav_round(CommandContext& ctx, const Json& args) {
  // The arguments are read before the start is announced, so a missing one throws without leaving
  // a started event that has no finish.
  const std::string local_path = text_arg(ctx, args, "localPath");
  const std::string remote_url = text_arg(ctx, args, "remoteUrl");
  const std::string username = text_arg(ctx, args, "username");
  const std::string password = text_arg(ctx, args, "password");
  emit_quietly(ctx, watcher::kSyncStarted, nullptr);
  const sync::RoundContext rc = sync_round_context(ctx.app);
  // The refusal comes before the client is built, so nothing is sent for a foreign folder, and it
  // goes through round_reply so the started event still gets its finished one.
  if (auto refused = notes_folder_refusal(rc, local_path)) return round_reply(ctx, SyncResult::from_error(*refused));
  const remote::RemoteBackend backend(std::in_place_type<sync::webdav::WebDavClient>, remote_url, username, password);
  return round_reply(ctx, engine::run_sync_round(rc, local_path, backend, {.stop = ctx.stop}));
}

Json onedrive_round(CommandContext& ctx, const Json& args) {
  const std::string local_path = text_arg(ctx, args, "localPath");
  const std::string access_token = text_arg(ctx, args, "accessToken");
  // Missing values fall back to "global" and "appFolder", as in onedrive_health_check and the
  // OneDrive watcher; keep them equal, or the same arguments would reach different places.
  const std::string cloud = optional_text(ctx, args, "cloud", "global");
  const std::string root_mode = optional_text(ctx, args, "rootMode", "appFolder");
  emit_quietly(ctx, watcher::kSyncStarted, nullptr);
  const sync::RoundContext rc = sync_round_context(ctx.app);
  if (auto refused = notes_folder_refusal(rc, local_path)) return round_reply(ctx, SyncResult::from_error(*refused));
  const remote::RemoteBackend backend(std::in_place_type<sync::onedrive::OneDriveClient>, access_token, cloud,
                                      root_mode);
  return round_reply(ctx, engine::run_sync_round(rc, local_path, backend, {.stop = ctx.stop}));
}

Json baidu_round(CommandContext& ctx, const Json& args) {
  const std::string local_path = text_arg(ctx, args, "localPath");
  const std::string access_token = text_arg(ctx, args, "accessToken");
  const std::string client_id = optional_text(ctx, args, "clientId");
  const std::string client_secret = optional_text(ctx, args, "clientSecret");
  const std::string refresh_token = optional_text(ctx, args, "refreshToken");
  // Read before the round begins, so that any change from here on shows in the comparison after
  // it.
  const std::uint64_t g0 = sync::baidu_auth::baidu_auth_generation.load();
  emit_quietly(ctx, watcher::kSyncStarted, nullptr);
  const sync::RoundContext rc = sync_round_context(ctx.app);
  SyncResult result;
  if (auto refused = notes_folder_refusal(rc, local_path)) {
    result = SyncResult::from_error(*refused);
  } else {
    // The lambda captures this function's locals by reference, so it must not be kept or called
    // once run_baidu_round_guarded has returned.
    const sync::baidu::BaiduRound round = [&](const sync::baidu::BaiduClient& client, std::uint64_t generation,
                                              std::stop_token stop) {
      // The backend is built from the client passed in, not from the access_token argument, so the
      // round uses the token and settings the guard chose.
      const remote::RemoteBackend backend(std::in_place_type<sync::baidu::BaiduClient>, client.access_token(),
                                          client.settings());
      // The generation is the one the guard passed with that client; g0 serves only the finished
      // event below.
      return engine::run_sync_round_baidu_guarded(generation, rc, local_path, backend, std::move(stop));
    };
    result = sync::baidu::run_baidu_round_guarded(round, access_token, client_id, client_secret, refresh_token,
                                                  ctx.stop);
  }
  // round_reply does not fit here because the event is conditional: with g0 at 4 and the counter
  // now at 5, the caller still gets this reply but listeners get no finished event.
  Json reply(result);
  // A round whose authorization changed under it announces nothing.
  if (sync::baidu_auth::baidu_auth_generation.load() == g0) emit_quietly(ctx, watcher::kSyncFinished, reply);
  return reply;
}

// ---- self-tests ----

Json webdav_health_check(CommandContext& ctx, const Json& args) {
  const std::string remote_url = text_arg(ctx, args, "remoteUrl");
  const std::string username = text_arg(ctx, args, "username");
  const std::string password = text_arg(ctx, args, "password");
  const remote::RemoteBackend backend(std::in_place_type<sync::webdav::WebDavClient>, remote_url, username, password);
  // A self-test names no notes folder, so there is no folder check, and it sends no started or
  // finished event.
  return Json(engine::run_health_check(backend, sync_round_context(ctx.app), ctx.stop));
}

Json onedrive_health_check(CommandContext& ctx, const Json& args) {
  const std::string access_token = text_arg(ctx, args, "accessToken");
  const std::string cloud = optional_text(ctx, args, "cloud", "global");
  const std::string root_mode = optional_text(ctx, args, "rootMode", "appFolder");
  const remote::RemoteBackend backend(std::in_place_type<sync::onedrive::OneDriveClient>, access_token, cloud,
                                      root_mode);
  return Json(engine::run_health_check(backend, sync_round_context(ctx.app), ctx.stop));
}

using HealthOutcome = std::expected<engine::SyncHealthReport, std::string>;

// The Baidu self-test on a thread of its own while this one compares the
// authorization generation with g0 every watch interval; a change stops the
// test where it stands.
HealthOutcome watched_baidu_health_check(const remote::RemoteBackend& backend, const sync::RoundContext& rc,
                                         std::uint64_t g0, const std::stop_token& outer) {
  // The test gets a stop source of its own because two things may end it: the caller's stop,
  // forwarded by the callback, and a changed authorization. The callback is declared later and so
  // destroyed first, while the source it uses still exists.
  std::stop_source stop_test;
  std::stop_callback forward(outer, [&] { stop_test.request_stop(); });
  std::mutex mutex;
  std::condition_variable done;
  std::optional<HealthOutcome> outcome;
  // The worker uses the locals above by reference. They are declared before it, and the jthread
  // joins on destruction, so they outlive it even when this function leaves by an exception.
  std::jthread worker([&] {
    HealthOutcome result = [&]() -> HealthOutcome {
      // An exception leaving a thread's function would end the process, so a std::exception is
      // carried back as the error text.
      try {
        return engine::run_baidu_health_check(g0, backend, rc, stop_test.get_token());
      } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
      }
    }();
    // The lock is taken only once the test has finished; holding it during the test would keep the
    // watching thread from waking to compare generations.
    std::lock_guard guard(mutex);
    outcome = std::move(result);
    done.notify_all();
  });
  // The backend must hold a BaiduClient; std::get throws for any other alternative.
  const auto interval = std::get<sync::baidu::BaiduClient>(backend).settings().watch_interval;
  bool changed = false;
  {
    std::unique_lock guard(mutex);
    // wait_for returns false only when an interval passes without an outcome, so the body runs
    // once per interval. A finished test ends the wait at once, and one that finished before the
    // wait is seen by the predicate.
    while (!done.wait_for(guard, interval, [&] { return outcome.has_value(); })) {
      if (sync::baidu_auth::baidu_auth_generation.load() != g0) {
        changed = true;
        stop_test.request_stop();
        break;
      }
    }
  }
  // The join stands outside the locked block because the worker needs the mutex to store its
  // outcome; joining with it held would deadlock.
  worker.join();
  // A noticed change wins over whatever the stopped test stored. Otherwise the joined worker has
  // set the outcome, which can be read without the lock.
  if (changed) return std::unexpected(std::string(engine::kBaiduAuthChanged));
  return std::move(*outcome);
}

Json baidu_health_check(CommandContext& ctx, const Json& args) {
  // Taken before the token step, so a change during a refresh already differs from g0 when the
  // test starts.
  const std::uint64_t g0 = sync::baidu_auth::baidu_auth_generation.load();
  const std::string access_token = text_arg(ctx, args, "accessToken");
  const std::string client_id = optional_text(ctx, args, "clientId");
  const std::string client_secret = optional_text(ctx, args, "clientSecret");
  const std::string refresh_token = optional_text(ctx, args, "refreshToken");
  const sync::RoundContext rc = sync_round_context(ctx.app);
  std::string current = access_token;
  // At most two attempts. The first uses the token from an unforced refresh; if the report says
  // kAuth, the second forces a refresh and its report is returned whatever it says. Any other
  // report from the first attempt is returned at once.
  for (const bool force : {false, true}) {
    auto token =
        sync::baidu_auth::refresh_baidu_token(current, client_id, client_secret, refresh_token, force, ctx.stop);
    if (!token) throw Error(std::move(token.error().text));
    // The forced refresh starts from the token that has just failed, not from the caller's
    // original one.
    current = *token;
    const remote::RemoteBackend backend(std::in_place_type<sync::baidu::BaiduClient>, current);
    HealthOutcome outcome = watched_baidu_health_check(backend, rc, g0, ctx.stop);
    // An error here means the authorization changed or the test threw; neither is retried.
    if (!outcome) throw Error(std::move(outcome.error()));
    if (!force && outcome->failure_kind == sync::StoreErrorKind::kAuth) continue;
    return Json(*outcome);
  }
  throw Error(std::string(engine::kBaiduAuthChanged));  // not reached: the forced attempt always answers
}

// ---- status ----

Json get_sync_v3_status(CommandContext& ctx, const Json& args) {
  const auto backend = optional_arg<std::string>(ctx, args, "backend");
  const std::string local_path = optional_text(ctx, args, "localPath");
  const std::string remote_url = optional_text(ctx, args, "remoteUrl");
  const std::string username = optional_text(ctx, args, "username");
  const sync::RoundContext rc = sync_round_context(ctx.app);
  // A missing backend is treated like "onedrive": both read the legacy status and ignore the other
  // arguments.
  if (!backend || *backend == "onedrive") return Json(engine::read_legacy_status(rc));

  std::optional<std::string> identity;
  if (*backend == "webdav") {
    // The password plays no part in the identity; nothing is sent.
    const sync::webdav::WebDavClient client(remote_url, username, "");
    // A failed identity lookup is not an error here; the identity stays unset and
    // load_target_status gets an empty text.
    if (auto found = sync::webdav::webdav_remote_identity(client)) identity = std::move(*found);
  } else {
    // Every name other than "webdav" and "onedrive" lands here, and the ledger gets that name as
    // given.
    identity = sync::baidu_auth::cached_baidu_identity();
  }
  return engine::sync_target_status_json(
      value_or_throw(ledger::load_target_status(rc, *backend, local_path, identity.value_or(std::string()))));
}

// ---- audit ----

Json list_sync_v3_event_audit(CommandContext& ctx, const Json& args) {
  const std::uint32_t limit = optional_arg<std::uint32_t>(ctx, args, "limit").value_or(kDefaultAuditLimit);
  // Kept optional, unlike in the reset, so the engine can tell no target from an empty id.
  const auto target_id = optional_arg<std::string>(ctx, args, "targetId");
  return Json(engine::list_sync_event_audit(sync_round_context(ctx.app), limit, target_id));
}

// ---- reset ----

Json reset_all_sync_data(CommandContext& ctx, const Json& args) {
  const std::string target_id = optional_text(ctx, args, "targetId");
  // Taken first, so a busy refusal leaves the watcher running and the baselines untouched. The
  // permit is a local held to the end of the function, which keeps rounds out while the baselines
  // are deleted.
  auto permit = sync::local_operation::try_acquire_round_permit();
  if (!permit) throw Error(std::string(kResetBusy));
  sync::watcher_control::stop_active_watcher(ctx.app.sync_state);
  // A ledger failure throws here, so the change is announced only after a successful reset; the
  // watcher has been stopped by then.
  value_or_throw(ledger::reset_target_baselines(sync_round_context(ctx.app), target_id));
  ctx.emit(kSyncConfigChanged, nullptr);
  return nullptr;
}

}  // namespace

std::optional<std::string> notes_folder_refusal(const sync::RoundContext& ctx, const std::filesystem::path& folder) {
  const auto trusted = ctx.current_notes_root();
  if (!trusted) return std::string(ledger::kNoTrustedRoot);
  // Both sides go through status_root, so they are compared in the same form. A subfolder of the
  // root is refused like any other folder.
  if (!ledger::same_components(ledger::status_root(folder), ledger::status_root(*trusted))) {
    return std::string(ledger::kVaultSwitched);
  }
  return std::nullopt;
}

sync::RoundContext sync_round_context(bridge::AppState& app) {
  sync::RoundContext rc;
  rc.db = app.db;
  // The policy is held, not the AppState: a watcher thread may outlive it.
  rc.notes_root = [policy = app.policy.load()]() -> std::optional<std::filesystem::path> {
    // The captured policy is the one in force when the context was built, but its root is asked
    // for on each call. A null policy gives no root, just like a policy without one.
    return policy ? policy->trusted_root() : std::nullopt;
  };
  return rc;
}

std::vector<CommandEntry> sync_commands() {
  // "full_sync" and "full_sync_webdav" share one handler, so a change to webdav_round affects both
  // names.
  return {
      {"full_sync", CommandMode::Network, webdav_round},
      {"full_sync_webdav", CommandMode::Network, webdav_round},
      {"full_sync_onedrive", CommandMode::Network, onedrive_round},
      {"full_sync_baidu", CommandMode::Network, baidu_round},
      {"sync_health_check_webdav", CommandMode::Network, webdav_health_check},
      {"sync_health_check_onedrive", CommandMode::Network, onedrive_health_check},
      {"sync_health_check_baidu", CommandMode::Network, baidu_health_check},
      {"get_sync_v3_status", CommandMode::Sync, get_sync_v3_status},
      {"list_sync_v3_event_audit", CommandMode::Sync, list_sync_v3_event_audit},
      {"reset_all_sync_data", CommandMode::Async, reset_all_sync_data},
  };
}

}  // namespace quillora::commands
