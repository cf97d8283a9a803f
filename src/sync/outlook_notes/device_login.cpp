/*
 * Signs an account in with a device code through two calls that share one in-memory slot. The
 * start call validates the client ID, requests a code, checks the verification page and fills the
 * slot. Each poll copies the slot, asks the token endpoint once and maps the reply to a status. On
 * approval the poll reads the account, confirms under the lock that the slot still holds the same
 * session, saves the credentials and empties the slot. A new start replaces the slot, so polls
 * with the earlier session ID fail.
 */
#include "sync/outlook_notes/device_login.h"

#include <ctime>
#include <mutex>

#include "core/text.h"
#include "core/url.h"
#include "core/uuid.h"
#include "cloud_office/endpoints.h"
#include "sync/outlook_notes/settings.h"
#include "cloud_office/credentials.h"
#include "cloud_office/graph.h"
#include "sync/outlook_notes/oauth.h"

namespace quillora::sync::outlook_notes {

using cloud_office::Credentials;
using cloud_office::GraphRequest;
using cloud_office::channel_scope;
using cloud_office::granted_permissions_from_token;
using cloud_office::graph_request;
using cloud_office::graph_url;
using cloud_office::kMailNotesBackend;
using cloud_office::kNotesBackend;
using cloud_office::outlook_error_text;
using cloud_office::outlook_graph_client;
using cloud_office::save_outlook_credentials;

namespace {

// The client ID and backend are kept from the start call, so the token request and the saved
// credentials use the values the code was issued for.
struct PendingLogin {
  std::string session_id;
  std::string client_id;
  std::string device_code;
  std::int64_t expires_at = 0;
  std::string backend;
};

// The mutex guards "pending"; an empty optional means that no sign-in is in progress.
struct Slot {
  std::mutex mutex;
  std::optional<PendingLogin> pending;
};

Slot& slot() {
  static Slot s;
  return s;
}

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Accepts a JSON integer stored as signed or unsigned. A missing key, -1, 1.5 or the text "900"
// gives nothing, and the caller falls back to its default.
std::optional<std::uint64_t> non_negative(const Json& reply, std::string_view key) {
  const auto v = reply.find(std::string(key));
  if (v == reply.end()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

Json poll_status(std::string_view status, std::optional<std::string> email = std::nullopt) {
  Json out = Json::object();
  out["status"] = status;
  out["email"] = email ? Json(*email) : Json(nullptr);
  return out;
}

// The result points into the given JSON, so the reply must stay alive and unchanged while the
// pointer is in use.
const std::string* string_member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(std::string(key));
  return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::expected<void, std::string> clear_pending_login() {
  std::lock_guard lock(slot().mutex);
  slot().pending.reset();
  return {};
}

void set_pending_login_expiry_for_tests(std::int64_t expires_at) {
  std::lock_guard lock(slot().mutex);
  if (slot().pending) slot().pending->expires_at = expires_at;
}

std::expected<Json, std::string> start_device_login(const std::string& raw_client_id, bool compatibility,
                                                    std::stop_token stop) {
  const std::string client_id = text::trim_white_space(raw_client_id);
  if (!uuid::parse(client_id))
    return std::unexpected(std::string("请填写 Microsoft 应用程序（客户端）ID，格式为 UUID；不是邮箱或客户端密钥"));
  const std::string backend(compatibility ? kMailNotesBackend : kNotesBackend);
  auto reply = post_oauth_form("devicecode", {{"client_id", client_id}, {"scope", channel_scope(backend)}}, stop);
  if (!reply) return std::unexpected(reply.error());
  // A reply of another JSON type becomes an empty object, so the lookups below find nothing and
  // the call ends with the incomplete-reply error.
  if (!reply->is_object()) reply = Json::object();
  if (reply->contains("error")) return std::unexpected(outlook_auth_error(*reply));
  const auto expires = non_negative(*reply, "expires_in");
  // Caps the lifetime at kMaxLoginLifetime: 7200 becomes 1800, 600 stays 600, and a missing or
  // negative value becomes 900.
  const std::int64_t lifetime =
      expires ? static_cast<std::int64_t>(std::min<std::uint64_t>(*expires, kMaxLoginLifetime)) : kDefaultLoginLifetime;
  const std::string session_id = uuid::new_v4();
  const std::string* user_code = string_member(*reply, "user_code");
  const std::string* verification = string_member(*reply, "verification_uri");
  if (!user_code || !verification) return std::unexpected(std::string("Microsoft 未返回完整的登录用户码"));
  const auto given = non_negative(*reply, "interval");
  // Replies below kMinPollInterval get the default: 3 becomes 5, 5 stays 5, and 7 stays 7.
  const std::uint64_t interval = given && *given >= kMinPollInterval ? *given : kDefaultPollInterval;
  auto page = url::parse(*verification);
  if (!page) return std::unexpected(std::string("Microsoft 登录地址无效"));
  const auto hosts = current_settings().verification_hosts;
  // The user is sent to this page, so it must use https and its host must equal an entry of the
  // configured list exactly.
  const bool trusted = page->scheme == "https" && page->host &&
                       std::find(hosts.begin(), hosts.end(), *page->host) != hosts.end();
  if (!trusted) return std::unexpected(std::string("Microsoft 返回了不可信的登录地址"));
  const std::string* device_code = string_member(*reply, "device_code");
  if (!device_code) return std::unexpected(std::string("Microsoft 未返回完整的登录用户码"));
  {
    // The slot is filled only after every check has passed, so a failed start leaves an earlier
    // pending sign-in usable.
    std::lock_guard lock(slot().mutex);
    slot().pending = PendingLogin{session_id, client_id, *device_code, unix_now() + lifetime, backend};
  }
  Json out = Json::object();
  out["session_id"] = session_id;
  out["user_code"] = *user_code;
  out["verification_uri"] = *verification;
  out["expires_in"] = static_cast<std::uint64_t>(lifetime);
  out["interval"] = interval;
  return out;
}

std::expected<Json, std::string> poll_device_login(const std::string& session_id, std::stop_token stop) {
  // Working on a copy lets the requests below run without the mutex; the slot may therefore change
  // meanwhile and is checked again before saving.
  PendingLogin copy;
  {
    std::lock_guard lock(slot().mutex);
    if (!slot().pending) return std::unexpected(std::string("登录已取消，请重新生成用户码"));
    copy = *slot().pending;
  }
  if (copy.session_id != session_id) return std::unexpected(std::string("用户码已更换，请使用新的用户码"));
  if (copy.expires_at <= unix_now()) {
    // clear_pending_login locks the same mutex, so it must be called after the block above has
    // released it.
    if (auto cleared = clear_pending_login(); !cleared) return std::unexpected(cleared.error());
    return poll_status("expired");
  }
  auto reply = post_oauth_form(
      "token", {{"client_id", copy.client_id}, {"device_code", copy.device_code}, {"grant_type", std::string(kDeviceCodeGrant)}},
      stop);
  if (!reply) return std::unexpected(reply.error());
  // "authorization_pending" and "slow_down" keep the slot for the next poll, while an expired or
  // declined code empties it. Other errors are returned as text and also leave the slot in place.
  if (const std::string* error = string_member(*reply, "error")) {
    if (*error == "authorization_pending") return poll_status("pending");
    if (*error == "slow_down") return poll_status("slow_down");
    if (*error == "expired_token" || *error == "access_denied" || *error == "authorization_declined") {
      if (auto cleared = clear_pending_login(); !cleared) return std::unexpected(cleared.error());
      return poll_status("expired");
    }
    return std::unexpected(outlook_auth_error(*reply));
  }
  const std::string* access = string_member(*reply, "access_token");
  if (!access) return std::unexpected(std::string("Microsoft 未返回访问令牌"));
  const std::string* refresh = string_member(*reply, "refresh_token");
  if (!refresh) return std::unexpected(std::string("Microsoft 未返回刷新令牌，请确认 offline_access 权限"));

  auto session = outlook_graph_client(*access);
  if (!session) return std::unexpected(session.error());
  session->stop = stop;
  auto me = graph_request(*session, GraphRequest{graph_url(*session, {"me"})});
  if (!me) return std::unexpected(outlook_error_text(me.error()));
  const std::string* id = string_member(*me, "id");
  if (!id || id->empty()) return std::unexpected(std::string("Microsoft 未返回账号标识"));
  std::string email;
  // An account may have no mailbox address: a null, missing or empty "mail" falls back to
  // "userPrincipalName".
  if (const std::string* mail = string_member(*me, "mail"); mail && !mail->empty()) {
    email = *mail;
  } else if (const std::string* upn = string_member(*me, "userPrincipalName")) {
    email = *upn;
  } else {
    return std::unexpected(std::string("Microsoft 未返回账号邮箱"));
  }

  // The sign-in may have been cancelled or replaced during the requests. The lock stays held
  // through the save, so a cancellation cannot slip in between this check and the stored record.
  std::lock_guard lock(slot().mutex);
  if (!slot().pending || slot().pending->session_id != session_id)
    return std::unexpected(std::string("登录已取消，未保存账号凭据"));
  Credentials c;
  c.backend = copy.backend;
  c.client_id = copy.client_id;
  c.account_id = *id;
  c.email = email;
  c.access_token = *access;
  c.refresh_token = *refresh;
  std::int64_t at = 0;
  // The builtin returns true when the sum does not fit in 64 bits, and then the default lifetime
  // is used. Otherwise a clock of 1000000 plus 3600 seconds gives 1003600.
  c.expires_at = __builtin_add_overflow(unix_now(), token_lifetime(*reply), &at) ? unix_now() + kDefaultTokenLifetime : at;
  c.granted_permissions = granted_permissions_from_token(*reply);
  // The slot is emptied only after a successful save.
  if (auto saved = save_outlook_credentials(c); !saved) return std::unexpected(saved.error());
  slot().pending.reset();
  return poll_status("authorized", email);
}

}  // namespace quillora::sync::outlook_notes
