/*
 * Signs an Outlook account in and out, runs sync rounds for its notes, reports their state and
 * diagnoses access to Microsoft Graph. Credentials and the notes root together give a scope, under
 * which the database keeps the sync state. One process-wide lock keeps sign-in, switching, sync
 * and diagnosis apart, while the writer mutex guards single database steps. Where both are needed,
 * the outlook lock is taken first; reversing that in one handler could deadlock. Library errors
 * arrive as std::expected and become exceptions at the command boundary.
 */
#include "commands/outlook_notes_commands.h"

#include <ctime>
#include <mutex>

#include "access/path_policy.h"
#include "commands/file_commands_frame.h"
#include "core/path_text.h"
#include "db/database.h"
#include "bridge/command_args.h"
#include "sync/local_operation.h"
#include "cloud_office/credentials.h"
#include "sync/outlook_notes/device_login.h"
#include "cloud_office/graph.h"
#include "sync/outlook_notes/mail_notes.h"
#include "sync/outlook_notes/note_files.h"
#include "sync/outlook_notes/oauth.h"
#include "sync/outlook_notes/round.h"
#include "sync/outlook_notes/settings.h"
#include "sync/outlook_notes/round_context.h"
#include "sync/outlook_notes/store.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
namespace on = sync::outlook_notes;

// Seconds, the unit in which token expiry is compared below.
std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Moves the value out on success and throws the error text otherwise, so a handler can use a
// result in one expression.
template <class T>
T value_or_throw(std::expected<T, std::string> r) {
  if (!r) throw Error(r.error());
  return std::move(*r);
}
// Overload resolution prefers this non-template for std::expected<void>, which holds no value to
// move out.
void value_or_throw(std::expected<void, std::string> r) {
  if (!r) throw Error(r.error());
}

// An empty optional means nobody is signed in; credentials that cannot be loaded throw instead.
std::optional<cloud_office::Credentials> load_account() {
  return value_or_throw(cloud_office::load_outlook_credentials());
}

// Handlers must build the scope here, from both account and root, or they would read and write
// different state rows for the same account.
std::string scope_of(const cloud_office::Credentials& c, const fs::path& root) {
  return on::outlook_state_scope(on::outlook_account_key(c.backend, c.account_id), root);
}

Json status_handler(bridge::CommandContext& ctx, const Json&) {
  on::OutlookNotesStatus status;
  const auto account = load_account();
  // Without an account the default status is the answer, and neither policy nor database is
  // touched.
  if (!account) return on::status_to_json(status);
  const auto policy = file_frame::policy_of(ctx);
  const fs::path root = policy->notes_root();
  const auto db = file_frame::db_of(ctx);
  {
    std::lock_guard lock(db->writer->mutex);
    // This assignment replaces the whole status, so the account fields must be filled in after it.
    // The mutex is needed only for the query and is released before them.
    status = value_or_throw(on::outlook_status_counts(*db->writer->connection, scope_of(*account, root)));
  }
  status.backend = account->backend;
  status.email = account->email;
  status.folder = path_text::path_to_text(
      on::outlook_local_folder(root, on::outlook_account_key(account->backend, account->account_id), account->email));
  return on::status_to_json(status);
}

Json note_dates_handler(bridge::CommandContext& ctx, const Json& args) {
  const auto file = bridge::required_arg<std::string>(ctx, args, "filePath");
  const auto policy = file_frame::policy_of(ctx);
  // The path is checked before the mutex is taken, and the lookup uses the resolved form.
  const fs::path resolved = sync::local_operation::require_markdown_note_path(*policy, fs::path(file));
  const auto db = file_frame::db_of(ctx);
  std::lock_guard lock(db->writer->mutex);
  const auto dates = value_or_throw(on::outlook_note_dates(*db->writer->connection, path_text::path_to_text(resolved)));
  return dates ? on::dates_to_json(*dates) : Json(nullptr);
}

Json set_enabled_handler(bridge::CommandContext& ctx, const Json& args) {
  const bool enabled = bridge::required_arg<bool>(ctx, args, "enabled");
  // Waits for a running round to finish, so the switch does not change in the middle of it.
  std::lock_guard outlook(on::outlook_notes_lock());
  const auto account = load_account();
  if (!account) throw Error(std::string(kSignInFirst));
  const fs::path root = file_frame::policy_of(ctx)->notes_root();
  const auto db = file_frame::db_of(ctx);
  std::lock_guard lock(db->writer->mutex);
  value_or_throw(on::set_outlook_enabled(*db->writer->connection, scope_of(*account, root), enabled));
  return nullptr;
}

Json logout_handler(bridge::CommandContext& ctx, const Json&) {
  // Done before waiting for the outlook lock, so a pending login is dropped at once even while a
  // round holds the lock.
  value_or_throw(on::clear_pending_login());
  std::lock_guard outlook(on::outlook_notes_lock());
  // Switching the scope off is best effort: a damaged entry or a missing
  // root must not keep the account signed in.
  try {
    const auto account = cloud_office::load_outlook_credentials();
    // Two tests: the load succeeded, and it found an account. load_account is not used because a
    // failed load is no reason to stop here.
    if (account && *account) {
      const fs::path root = file_frame::policy_of(ctx)->notes_root();
      const auto db = file_frame::db_of(ctx);
      std::lock_guard lock(db->writer->mutex);
      (void)on::set_outlook_enabled(*db->writer->connection, scope_of(**account, root), false);
    }
  } catch (const std::exception&) {
  }
  // Outside the try block on purpose of the result: if the credentials cannot be removed, the
  // caller must hear that the sign-out failed.
  value_or_throw(cloud_office::clear_outlook_credentials());
  return nullptr;
}

Json login_handler(bridge::CommandContext& ctx, const Json& args) {
  const auto client_id = bridge::required_arg<std::string>(ctx, args, "clientId");
  const bool compatibility = bridge::optional_arg<bool>(ctx, args, "compatibility").value_or(false);
  std::lock_guard outlook(on::outlook_notes_lock());
  return value_or_throw(on::start_device_login(client_id, compatibility, ctx.stop));
}

Json poll_handler(bridge::CommandContext& ctx, const Json& args) {
  const auto session_id = bridge::required_arg<std::string>(ctx, args, "sessionId");
  // Waits for the lock, unlike sync and diagnosis, which answer busy at once.
  std::lock_guard outlook(on::outlook_notes_lock());
  return value_or_throw(on::poll_device_login(session_id, ctx.stop));
}

Json cancel_login_handler(bridge::CommandContext&, const Json&) {
  // Takes no outlook lock, so cancelling does not have to wait behind a login, poll or round that
  // holds it.
  value_or_throw(on::clear_pending_login());
  return nullptr;
}

Json sync_handler(bridge::CommandContext& ctx, const Json& args) {
  const bool automatic = bridge::optional_arg<bool>(ctx, args, "automatic").value_or(false);
  const bool allow_writes = bridge::optional_arg<bool>(ctx, args, "allowWrites").value_or(false);
  // A second round is refused and not queued, so repeated requests cannot pile up behind a long
  // one.
  std::unique_lock outlook(on::outlook_notes_lock(), std::try_to_lock);
  if (!outlook.owns_lock()) throw Error(std::string(on::kOutlookBusy));
  const auto account = load_account();
  if (!account) throw Error(std::string(kSignInFirst));
  const auto policy = file_frame::policy_of(ctx);
  const fs::path root = policy->notes_root();
  const std::string scope = scope_of(*account, root);
  const auto db = file_frame::db_of(ctx);
  // Only automatic rounds obey the enabled switch; one started by hand runs even when it is off. A
  // skipped round answers null and emits no event. The mutex is released with this block, before
  // the round gets the database.
  if (automatic) {
    std::lock_guard lock(db->writer->mutex);
    const auto status = value_or_throw(on::outlook_status_counts(*db->writer->connection, scope));
    if (!status.enabled) return nullptr;
  }
  std::expected<on::SyncSummary, std::string> result;
  {
    // Lives in its own block so that it is destroyed before the error is stored or the finished
    // event is sent. A value from enter() is an error text: the round is not started and that text
    // becomes its result.
    on::RoundYield yield(ctx.stop);
    if (auto yielded = yield.enter()) {
      result = std::unexpected(*yielded);
    } else {
      result = on::run_outlook_sync(root, scope, *db, *policy, automatic, allow_writes, yield);
    }
  }
  if (!result) {
    // The error is also recorded under the scope. A failure to record it is dropped, so the caller
    // still gets the round's own error.
    std::lock_guard lock(db->writer->mutex);
    (void)on::set_outlook_error(*db->writer->connection, scope, result.error());
    throw Error(result.error());
  }
  const Json summary = on::summary_to_json(*result);
  // The round is already complete, so a failing event must not turn it into a failed command.
  try {
    ctx.emit("quillora-outlook-notes-finished", summary);
  } catch (const std::exception&) {
  }
  return summary;
}

Json diagnose_handler(bridge::CommandContext& ctx, const Json&) { return value_or_throw(run_outlook_diagnosis(ctx.stop)); }

Json check_line(std::string name, bool ok, std::string detail) {
  Json line = Json::object();
  line["name"] = std::move(name);
  line["ok"] = ok;
  line["detail"] = std::move(detail);
  return line;
}

// One diagnostic request as data. The label is shown in the report and also selects the expected
// reply shape, so renaming the account probe means changing the comparison in
// run_outlook_diagnosis too.
struct Probe {
  std::vector<std::string> segments;
  url::QueryPairs query;
  const char* label;
  bool immutable_ids;
  bool beta;
};

// Neighbouring probes vary little, so differing results point at a cause: the two v1.0 delta
// requests without parameters differ only in immutable_ids. Account access comes first, and the
// report follows this order.
std::vector<Probe> probes(const std::string& account_id) {
  const url::QueryPairs one{{"$top", "1"}, {"$select", "id"}};
  return {
      {{"me"}, {{"$select", "id"}}, "账号访问", false, false},
      {{"me", "notes", "delta"}, {{"$select", "id,isDeleted"}, {"$top", "100"}}, "增量：原请求", true, false},
      {{"me", "notes", "delta"}, {}, "增量：无参数，固定 ID", true, false},
      {{"me", "notes", "delta"}, {}, "增量：无参数，默认 ID", false, false},
      {{"me", "notes"}, one, "列表：默认 ID", false, false},
      {{"me", "notes"}, {}, "列表：无参数（v1.0）", false, false},
      {{"users", account_id, "notes"}, one, "列表：显式用户（v1.0）", false, false},
      {{"me", "notes"}, one, "列表：预览接口（beta）", false, true},
      {{"me", "notes", "delta"}, {}, "增量：预览接口（beta）", false, true},
  };
}

// Checks presence and type together: {"value": []} passes as an array, {"id": 5} fails as a
// string. The object test comes first, so a reply of another shape is simply false.
bool has_member(const Json& body, const char* key, bool array) {
  if (!body.is_object()) return false;
  const auto it = body.find(key);
  return it != body.end() && (array ? it->is_array() : it->is_string());
}

// Yields one report row whatever happens to the request; failures become the row's detail text.
Json mail_probe(cloud_office::GraphSession& session) {
  const char* name = "兼容通道：Notes 目录及记录类别";
  url::Url u = on::mail_notes_url(session);
  u.append_query_pairs({{"$select", "id,hasAttachments"}, {"$top", "1"}, {"$expand", std::string(on::kMessageClassExpand)}});
  auto body = cloud_office::diagnose_request(session, cloud_office::GraphRequest{u});
  if (!body) return check_line(name, false, cloud_office::outlook_error_text(body.error()));
  if (!has_member(*body, "value", true)) return check_line(name, false, "兼容接口未返回列表结构");
  const Json& value = (*body)["value"];
  // An empty folder passes, and must be handled before value[0] is read.
  if (value.empty()) return check_line(name, true, "HTTP 200，Notes 目录为空；尚未验证便笺记录和跨客户端同步");
  auto sticky = on::is_sticky_note(value[0]);
  if (!sticky) return check_line(name, false, sticky.error());
  if (*sticky) return check_line(name, true, "HTTP 200，Notes 目录返回 IPM.StickyNote；仍需验证正文、附件和跨客户端更新");
  return check_line(name, false, "HTTP 200，但首条记录不是 IPM.StickyNote");
}

}  // namespace

// Refusals and setup failures, such as a busy lock, no account or a failed token renewal, come
// back as the error. Once probing has begun, a failed request becomes a row, so the other results
// are kept.
std::expected<Json, std::string> run_outlook_diagnosis(std::stop_token stop) {
  std::unique_lock outlook(on::outlook_notes_lock(), std::try_to_lock);
  if (!outlook.owns_lock()) return std::unexpected(std::string(on::kOutlookBusy));
  auto loaded = cloud_office::load_outlook_credentials();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(std::string(kSignInFirst));
  cloud_office::Credentials c = **loaded;
  // Renews once the remaining lifetime is no more than the margin: with a margin of 60 and an
  // expiry of 1000, a time of 940 renews and 939 does not.
  if (unix_now() + cloud_office::kTokenRenewalMarginSeconds >= c.expires_at) {
    auto renewed = on::refresh_outlook_token(c, stop);
    if (!renewed) return std::unexpected(renewed.error());
    c = std::move(*renewed);
  }
  // A token that is still valid is renewed too when its permissions are not recorded, because the
  // permission check below reads them from these credentials.
  if (!c.granted_permissions) {
    auto renewed = on::refresh_outlook_token(c, stop);
    if (!renewed) return std::unexpected(renewed.error());
    c = std::move(*renewed);
  }
  Json report = Json::array();
  const cloud_office::PermissionCheckReport permission = cloud_office::permission_diagnostic(c);
  report.push_back(check_line(permission.title, permission.passed, permission.message));
  auto session = cloud_office::outlook_graph_client(c.access_token);
  if (!session) return std::unexpected(session.error());
  session->stop = stop;
  // This backend gets the mail probe in place of the notes probes, so its report has two rows.
  if (c.backend == cloud_office::kMailNotesBackend) {
    report.push_back(mail_probe(*session));
    return report;
  }
  // A separate session with its own client keeps the diagnostic timeouts and the single attempt
  // away from the session created above.
  cloud_office::GraphSession probe_session;
  try {
    probe_session.access_token = session->access_token;
    probe_session.base = session->base;
    probe_session.http = std::make_shared<http::Client>();
  } catch (const std::exception&) {
    return std::unexpected(std::string("无法初始化 Microsoft 诊断连接"));
  }
  probe_session.settings = session->settings;
  probe_session.settings.graph_request_timeout = on::current_settings().diagnose_timeout;
  probe_session.settings.graph_connect_timeout = on::current_settings().diagnose_connect_timeout;
  probe_session.attempts_for_reads = 1;
  probe_session.stop = stop;
  // Copied only after token, timeouts and stop token are set, so the beta session differs just in
  // its base path.
  cloud_office::GraphSession beta_session = probe_session;
  beta_session.base.path = {"beta", ""};
  for (const Probe& probe : probes(c.account_id)) {
    cloud_office::GraphSession& s = probe.beta ? beta_session : probe_session;
    // Set for each probe, because the session is reused and would otherwise keep the previous
    // probe's choice.
    s.prefer_immutable_ids = probe.immutable_ids;
    url::Url u = cloud_office::graph_url(s, probe.segments);
    if (!probe.query.empty()) u.append_query_pairs(probe.query);
    auto body = cloud_office::diagnose_request(s, cloud_office::GraphRequest{u});
    if (!body) {
      report.push_back(check_line(probe.label, false, cloud_office::outlook_error_text(body.error())));
      // The remaining probes use the same token, so an expired sign-in ends the loop; the rows
      // gathered so far are still returned.
      if (body.error().kind == cloud_office::OutlookSyncError::Kind::SignInExpired) break;
      continue;
    }
    // string_view compares the text, not the pointers. The account probe must return a string id,
    // the others a value array.
    const bool ok = std::string_view(probe.label) == "账号访问" ? has_member(*body, "id", false)
                                                                 : has_member(*body, "value", true);
    report.push_back(check_line(probe.label, ok, ok ? "HTTP 200，接口可用" : "HTTP 请求成功，但未返回接口要求的数据结构"));
  }
  return report;
}

// The handlers that pass on a stop token are Network commands. Switching and logout are Async
// because they may wait long for the outlook lock; the Sync ones do not take it.
std::vector<bridge::CommandEntry> outlook_notes_commands() {
  return {
      {"outlook_notes_status", bridge::CommandMode::Sync, status_handler},
      {"outlook_notes_note_dates", bridge::CommandMode::Sync, note_dates_handler},
      {"outlook_notes_cancel_login", bridge::CommandMode::Sync, cancel_login_handler},
      {"outlook_notes_sync", bridge::CommandMode::Network, sync_handler},
      {"outlook_notes_login", bridge::CommandMode::Network, login_handler},
      {"outlook_notes_poll", bridge::CommandMode::Network, poll_handler},
      {"outlook_notes_set_enabled", bridge::CommandMode::Async, set_enabled_handler},
      {"outlook_notes_logout", bridge::CommandMode::Async, logout_handler},
      {"outlook_notes_diagnose", bridge::CommandMode::Network, diagnose_handler},
  };
}

}  // namespace quillora::commands
