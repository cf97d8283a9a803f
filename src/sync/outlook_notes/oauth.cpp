/*
 * Posts OAuth forms to the Microsoft identity platform and renews access tokens.
 * refresh_outlook_token drives the rest: it sends the refresh grant through post_oauth_form, turns
 * an error reply into user text with outlook_auth_error and takes the expiry from token_lifetime.
 * A reply that parses is returned as a value even when it reports an OAuth error, so the caller
 * must look for "error" itself.
 */
#include "sync/outlook_notes/oauth.h"

#include <ctime>

#include "core/http.h"
#include "core/url.h"
#include "cloud_office/endpoints.h"
#include "sync/outlook_notes/settings.h"

namespace quillora::sync::outlook_notes {

using cloud_office::Credentials;
using cloud_office::channel_scope;
using cloud_office::granted_permissions_from_token;
using cloud_office::save_outlook_credentials;

namespace {

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Kinds that mean no reply arrived; for these the user is told to check the network, while other
// HttpError kinds are reported as a malformed reply.
bool no_answer(http::ErrorKind kind) {
  using E = http::ErrorKind;
  return kind == E::kConnect || kind == E::kTls || kind == E::kSend || kind == E::kTimeout || kind == E::kStalled;
}

}  // namespace

std::expected<Json, std::string> post_oauth_form(std::string_view path, const FormFields& fields,
                                                 std::stop_token stop) {
  const cloud_office::endpoints::Endpoints e = cloud_office::endpoints::current();
  url::QueryPairs pairs;
  for (const auto& [k, v] : fields) pairs.emplace_back(k, v);
  http::Request r;
  r.method = "POST";
  r.url = e.identity_global + "/consumers/oauth2/v2.0/" + std::string(path);
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  r.body = url::form_urlencode(pairs);
  r.timeout = e.oauth_timeout;
  r.connect_timeout = current_settings().oauth_connect_timeout;
  // The form can carry a refresh token, so a redirect must not send it on to another address. A
  // 3xx reply is read like others below 500 and fails unless its body is JSON.
  r.follow_redirects = false;
  r.redirects = http::RedirectPolicy::kNone;
  r.max_body_bytes = kOauthReplyCap;
  r.cancel = stop;
  r.ca_file = e.ca_file;
  http::Response response;
  try {
    http::Client client(http::ClientOptions{1, {}});
    response = client.send(r);
  } catch (const http::HttpError& error) {
    if (no_answer(error.kind())) return std::unexpected(std::string("Microsoft 登录连接失败，请检查网络后重试"));
    return std::unexpected(std::string("Microsoft 登录响应格式错误"));
  } catch (const std::exception&) {
    return std::unexpected(std::string("无法初始化 Microsoft 登录连接"));
  }
  // Tested before parsing, so a 5xx gets this text even with a JSON body. A 400 with
  // {"error":"invalid_grant"} goes on to the parser and is returned as a value.
  if (response.status >= 500 && response.status <= 599)
    return std::unexpected(std::string("Microsoft 登录服务暂不可用，请稍后重试"));
  try {
    return json::parse_strict(response.body);
  } catch (const json::ParseError&) {
    return std::unexpected(std::string("Microsoft 登录响应格式错误"));
  }
}

std::string outlook_auth_error(const Json& reply) {
  const auto error = reply.is_object() ? reply.find("error") : reply.end();
  const std::string code = reply.is_object() && error != reply.end() && error->is_string() ? error->get<std::string>() : "";
  if (code == "invalid_grant" || code == "interaction_required")
    return "Microsoft 授权已失效，请重新登录；本地笔记仍然保留";
  if (code == "invalid_scope")
    return "Microsoft 应用尚未配置所选通道的委托权限（便笺专用 ShortNotes.ReadWrite，兼容通道 Mail.ReadWrite），请添加后重新登录";
  if (code == "invalid_client" || code == "unauthorized_client")
    return "Microsoft 应用 ID 无效或未启用公共客户端流，请检查应用注册";
  return "Microsoft 登录失败，请检查应用权限、公共客户端流或稍后重试";
}

// A string such as "3600" or a fraction is not an integer and gives the default. A negative number
// comes back as it is, which puts the expiry in the past.
std::int64_t token_lifetime(const Json& reply) {
  const auto v = reply.is_object() ? reply.find("expires_in") : reply.end();
  if (!reply.is_object() || v == reply.end()) return kDefaultTokenLifetime;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  return kDefaultTokenLifetime;
}

std::expected<Credentials, std::string> refresh_outlook_token(Credentials c, std::stop_token stop) {
  auto reply = post_oauth_form("token",
                               {{"client_id", c.client_id},
                                {"refresh_token", c.refresh_token},
                                {"grant_type", "refresh_token"},
                                {"scope", channel_scope(c.backend)}},
                               stop);
  if (!reply) return std::unexpected(reply.error());
  if (reply->is_object() && reply->contains("error")) return std::unexpected(outlook_auth_error(*reply));
  const auto access = reply->is_object() ? reply->find("access_token") : reply->end();
  if (!reply->is_object() || access == reply->end() || !access->is_string())
    return std::unexpected(std::string("Microsoft 令牌刷新失败"));
  // Changes stay in the by-value copy until the save below. The reply may omit scope and refresh
  // token; when either is missing or not text, the old value stays.
  c.access_token = access->get<std::string>();
  if (auto scope = reply->find("scope"); scope != reply->end() && scope->is_string())
    c.granted_permissions = granted_permissions_from_token(*reply);
  if (auto refresh = reply->find("refresh_token"); refresh != reply->end() && refresh->is_string())
    c.refresh_token = refresh->get<std::string>();
  const std::int64_t lifetime = token_lifetime(*reply);
  std::int64_t at = 0;
  // The builtin returns true on overflow. At 1700000000 a lifetime of 3600 gives 1700003600; a
  // lifetime of INT64_MAX overflows and falls back to the default.
  c.expires_at = __builtin_add_overflow(unix_now(), lifetime, &at) ? unix_now() + kDefaultTokenLifetime : at;
  if (auto saved = save_outlook_credentials(c); !saved) return std::unexpected(saved.error());
  return c;
}

}  // namespace quillora::sync::outlook_notes
