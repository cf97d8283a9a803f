/*
 * Prepares and starts one sync round for the signed-in Outlook account. run_outlook_sync loads the
 * credentials, renews them when they are close to expiry, opens a Graph session and hands a
 * context to the round of the account's channel. RoundYield supplies the lock and the stop token,
 * and the session calls back into it to leave and re-enter the lock.
 */
#include "sync/outlook_notes/round.h"

#include <ctime>

#include "access/path_policy.h"
#include "cloud_office/credentials.h"
#include "sync/outlook_notes/note_files.h"
#include "sync/outlook_notes/oauth.h"
#include "sync/outlook_notes/reconcile.h"
#include "sync/outlook_notes/store.h"

namespace quillora::sync::outlook_notes {

using cloud_office::Credentials;
using cloud_office::check_channel_permission;
using cloud_office::kMailNotesBackend;
using cloud_office::kTokenRenewalMarginSeconds;
using cloud_office::load_outlook_credentials;
using cloud_office::open_graph_session;

namespace {

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

// Copies of a stop_source share one state, so the command's stop and a generation advance both
// reach token(). If the command has already been stopped, the callback runs right here.
RoundYield::RoundYield(std::stop_token command_stop)
    : subscription_(local_operation::generation().subscribe(source_)) {
  forward_.emplace(std::move(command_stop), std::function<void()>([source = source_]() mutable { source.request_stop(); }));
}

RoundYield::~RoundYield() {
  hold_.reset();
  local_operation::generation().unsubscribe(subscription_.id);
}

std::optional<std::string> RoundYield::enter() {
  // While the lock is held, the call succeeds without comparing the generation again.
  if (hold_) return std::nullopt;
  if (local_operation::generation().value() != subscription_.value) return std::string(local_operation::kRoundYielded);
  try {
    hold_.emplace();
  } catch (const std::exception&) {
    return std::string(local_operation::kLockUnavailable);
  }
  // Compared again because the lock may have been waited for. With a snapshot of 7, the first test
  // passes at 7; if a local operation raises it to 8 during the wait, the lock is given back and
  // the round yields.
  if (local_operation::generation().value() != subscription_.value) {
    hold_.reset();
    return std::string(local_operation::kRoundYielded);
  }
  return std::nullopt;
}

void RoundYield::leave() { hold_.reset(); }

std::expected<SyncSummary, std::string> run_outlook_sync(const std::filesystem::path& notes_root,
                                                         const std::string& scope, db::DbState& db,
                                                         const path_policy::PathPolicy& policy, bool automatic,
                                                         bool allow_writes, RoundYield& yield) {
  auto loaded = load_outlook_credentials();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(std::string("请先登录 Outlook 备忘录"));
  Credentials credentials = **loaded;
  if (unix_now() + kTokenRenewalMarginSeconds >= credentials.expires_at) {
    yield.leave();
    auto renewed = refresh_outlook_token(credentials, yield.token());
    // Checked before the renewal result, so yielding takes precedence over a refresh error. A
    // successful renewal is already saved and is not lost by it.
    if (auto yielded = yield.enter()) return std::unexpected(*yielded);
    if (!renewed) return std::unexpected(renewed.error());
    credentials = std::move(*renewed);
  }
  // Follows the renewal because the new token reply can change the granted permissions.
  if (auto refused = check_channel_permission(credentials)) return std::unexpected(*refused);
  const std::string account_key = outlook_account_key(credentials.backend, credentials.account_id);
  const std::filesystem::path folder = outlook_local_folder(notes_root, account_key, credentials.email);

  auto session = open_graph_session(
      credentials, [](Credentials held, std::stop_token stop) { return refresh_outlook_token(std::move(held), stop); },
      check_channel_permission);
  if (!session) return std::unexpected(session.error());
  session->stop = yield.token();
  // These callbacks and the context below refer to locals and arguments of this call, so neither
  // may outlive it.
  session->leave_step = [&yield] { yield.leave(); };
  session->enter_step = [&yield] { return yield.enter(); };
  OutlookRoundContext context{scope, folder, notes_root, &*session, &db, &policy};
  // Only a manual round with writes allowed pushes mail notes; an automatic one pulls even if
  // allow_writes is true. The notes channel uses neither flag.
  if (credentials.backend == kMailNotesBackend) return sync_mail_notes_channel(context, !(allow_writes && !automatic));
  return sync_notes_channel(context);
}

}  // namespace quillora::sync::outlook_notes
