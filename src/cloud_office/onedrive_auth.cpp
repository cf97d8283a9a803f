/*
 * Runs the OAuth device-code sign-in for OneDrive and the later token refresh. request_device_code
 * comes first; its device_code is passed to poll_device_token, which is repeated while the answer
 * is pending, and a refresh token obtained that way feeds exchange_refresh_token. These three
 * build a form, post it through send_once and an OAuthHttpClient, and parse the reply. Transport,
 * HTTP status and parse failures come back as display text in the unexpected value. The cloud name
 * selects the identity host, so the same cloud must be passed at each step.
 */
#include "cloud_office/onedrive_auth.h"

#include <fmt/core.h>

#include "core/json.h"
#include "core/text.h"
#include "core/url.h"
#include "lock/secret.h"

namespace quillora::cloud_office::onedrive_auth {
namespace {

// Limits the descriptions join_error_chain keeps, not those it looks at: skipped ones do not
// count.
constexpr std::size_t kMaxChain = 4;

std::string_view category(const http::HttpError& e) {
  // Tested before the kind, so a connection attempt that timed out is reported as a timeout and
  // not as 连接失败.
  if (e.is_timeout()) return "请求超时";
  switch (e.kind()) {
    case http::ErrorKind::kConnect:
    case http::ErrorKind::kTls:
      return "连接失败";
    case http::ErrorKind::kSend:
      return "请求构造或传输失败";
    default:
      return "网络传输失败";
  }
}

bool is_blank(std::string_view text) { return text::trim_white_space(text).empty(); }

}  // namespace

// Sets no timeouts and no redirect rule; OAuthHttpClient::send fills those in. The stop token is
// stored in the request so that the caller can cancel it.
http::Request form_post(std::string url, std::string body, const std::stop_token& stop) {
  http::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"Content-Type", std::string(kFormContentType)}};
  r.body = std::move(body);
  r.cancel = stop;
  return r;
}

namespace {

// The response, or the failure text: describe_http_error with `context` when
// no response arrived, `read_prefix` and the client's text when the body
// could not be read.
std::expected<http::Response, std::string> send_once(http::Request request, std::string_view context,
                                                     std::string_view read_prefix) {
  // A new client for each request, so endpoint settings changed between two polls take effect on
  // the next one.
  OAuthHttpClient client = oauth_http_client();
  try {
    return client.send(std::move(request));
  } catch (const http::HttpError& e) {
    // Here a response had begun, so the caller's reading prefix is used instead of the request
    // context.
    if (e.is_body_failure()) return std::unexpected(fmt::format("{}{}", read_prefix, e.what()));
    return std::unexpected(describe_http_error(context, e));
  }
}

}  // namespace

std::string form_urlencode_value(std::string_view text) { return url::percent_encode(text, url::EncodeSet::kUnreserved); }

// Names and values are encoded before joining, as a raw "&" or "=" inside a value would split the
// form. The pairs {"a","1"} and {"b","2"} give "a=1&b=2".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += form_urlencode_value(name) + "=" + form_urlencode_value(value);
  }
  return out;
}

std::string onedrive_scope(std::string_view cloud, std::string_view root_mode) {
  // The narrower app-folder scope needs both the exact mode "appFolder" and a cloud other than the
  // China one; "appFolder" on the China cloud gets Files.ReadWrite. Both scopes include
  // offline_access, which asks for a refresh token.
  if (root_mode == "appFolder" && !secret::is_china_cloud(cloud)) return "Files.ReadWrite.AppFolder offline_access";
  return "Files.ReadWrite offline_access";
}

std::string identity_base(std::string_view cloud) {
  const endpoints::Endpoints e = endpoints::current();
  return secret::is_china_cloud(cloud) ? e.identity_china : e.identity_global;
}

// The settings are copied once here, so one client keeps the same timeouts and CA file for its
// whole life.
OAuthHttpClient::OAuthHttpClient() : settings_(endpoints::current()) {}

http::Response OAuthHttpClient::send(http::Request request) {
  // Overwrites whatever timeouts the request came with; the CA file below is different, as one
  // already set in the request is kept.
  request.connect_timeout = settings_.oauth_connect_timeout;
  request.timeout = settings_.oauth_timeout;
  // The form can hold the client secret, a device code or a refresh token, so redirects are
  // restricted to the same origin.
  request.redirects = http::RedirectPolicy::kSameOrigin;
  if (!request.ca_file) request.ca_file = settings_.ca_file;
  return client_.send(request);
}

OAuthHttpClient oauth_http_client() { return OAuthHttpClient(); }

// Joins error descriptions from outermost to innermost, leaving out blanks and neighbours that
// repeat: "reset", "reset", "", "closed" gives "reset -> closed". A text that returns after a
// different one is kept, so "a", "b", "a" stays whole.
std::string join_error_chain(const std::vector<std::string>& descriptions) {
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < descriptions.size() && kept.size() < kMaxChain; ++i) {
    const std::string_view d = descriptions[i];
    // The first description is kept even when empty. That makes kept.back() valid for each later
    // index.
    if (i > 0 && (d.empty() || d == kept.back())) continue;
    kept.push_back(d);
  }
  std::string out;
  for (std::string_view d : kept) {
    if (!out.empty()) out += " -> ";
    out += d;
  }
  return out;
}

std::string describe_http_error(std::string_view context, const http::HttpError& error) {
  // Gives the context, the category and then the detail. When what() and cause() are the same
  // text, the joining shows it once.
  return fmt::format("{}: {}；{}", context, category(error), join_error_chain({error.what(), error.cause()}));
}

DeviceCodeResponse read_device_code_response(std::string_view json_text) {
  const json::Document doc = json::parse_document(json_text);
  return doc.read([](const Json& root) {
    // Tested first so that a reply such as a JSON array is reported as a wrong type before members
    // are looked up.
    if (!root.is_object()) throw json::invalid_type(root, "struct DeviceCodeResponse");
    DeviceCodeResponse out;
    out.device_code = json::get_string(root, "device_code");
    out.user_code = json::get_string(root, "user_code");
    out.verification_uri = json::get_string(root, "verification_uri");
    out.interval = json::get_u64(root, "interval");
    out.expires_in = json::get_u64(root, "expires_in");
    return out;
  });
}

// Writes the same member names that read_device_code_response reads, so a serialized value can be
// read back.
void to_json(Json& json, const DeviceCodeResponse& r) {
  json = Json::object();
  json["device_code"] = r.device_code;
  json["user_code"] = r.user_code;
  json["verification_uri"] = r.verification_uri;
  json["interval"] = r.interval;
  json["expires_in"] = r.expires_in;
}

TokenSuccessResponse read_token_success_response(std::string_view json_text) {
  const json::Document doc = json::parse_document(json_text);
  return doc.read([](const Json& root) {
    if (!root.is_object()) throw json::invalid_type(root, "struct TokenSuccessResponse");
    TokenSuccessResponse out;
    out.access_token = json::get_string(root, "access_token");
    // A token reply may lack a refresh token, so this member is read as optional; the two callers
    // treat its absence differently.
    out.refresh_token = json::get_optional_string(root, "refresh_token");
    out.expires_in = json::get_u64(root, "expires_in");
    return out;
  });
}

namespace {
// Writes an empty optional as null, so the member is still present in the output. Generic because
// it serves both numbers and strings.
Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }
}  // namespace

void to_json(Json& json, const TokenPollResult& r) {
  json = Json::object();
  json["expires_in"] = optional_json(r.expires_in);
  json["status"] = r.status;
  json["access_token"] = optional_json(r.access_token);
  json["refresh_token"] = optional_json(r.refresh_token);
}

void to_json(Json& json, const TokenExchangeResult& r) {
  json = Json::object();
  json["access_token"] = r.access_token;
  json["refresh_token"] = r.refresh_token;
  json["expires_in"] = r.expires_in;
}

std::string device_code_endpoint(std::string_view cloud) { return identity_base(cloud) + "/common/oauth2/v2.0/devicecode"; }
std::string token_endpoint(std::string_view cloud) { return identity_base(cloud) + "/common/oauth2/v2.0/token"; }

// Searches the raw body instead of parsing it, so it also works on a reply that is not valid JSON.
// The pending markers are tested before the expired one, and nullopt means the body holds none of
// them, which poll_device_token treats as a final refusal.
std::optional<TokenPollResult> pending_or_expired(std::string_view body) {
  if (body.find("authorization_pending") != std::string_view::npos) return TokenPollResult::pending();
  // The grant's "poll slower": the user may still be signing in.
  if (body.find("slow_down") != std::string_view::npos) return TokenPollResult::pending();
  if (body.find("expired_token") != std::string_view::npos) return TokenPollResult::expired();
  return std::nullopt;
}

std::expected<DeviceCodeResponse, std::string> request_device_code(std::string_view client_id, std::string_view cloud,
                                                                   std::string_view root_mode,
                                                                   const std::stop_token& stop) {
  // Refuses a blank id before any request is made. The check trims, but the id is sent exactly as
  // given.
  if (is_blank(client_id)) return std::unexpected(std::string(kClientIdMissing));
  const std::string body =
      form_urlencode({{"client_id", std::string(client_id)}, {"scope", onedrive_scope(cloud, root_mode)}});
  auto response = send_once(form_post(device_code_endpoint(cloud), body, stop), "设备码请求失败", "解析设备码响应失败: ");
  if (!response) return std::unexpected(response.error());
  if (!response->ok()) {
    return std::unexpected(
        fmt::format("设备码请求失败 (HTTP {}): {}", http::status_text(response->status), response->body));
  }
  try {
    return read_device_code_response(response->body);
  } catch (const json::ParseError&) {
    // The parser's detail is dropped in favour of a fixed text, whereas the two token requests
    // append it.
    return std::unexpected(fmt::format("解析设备码响应失败: {}", kUndecodableBody));
  }
}

std::expected<TokenPollResult, std::string> poll_device_token(std::string_view client_id,
                                                              std::string_view client_secret,
                                                              std::string_view device_code, std::string_view cloud,
                                                              const std::stop_token& stop) {
  url::QueryPairs form = {{"grant_type", std::string(kDeviceCodeGrant)},
                          {"client_id", std::string(client_id)},
                          {"device_code", std::string(device_code)}};
  // A blank secret is left out altogether, so a client registered without one does not send an
  // empty client_secret.
  if (!is_blank(client_secret)) form.emplace_back("client_secret", std::string(client_secret));
  auto response =
      send_once(form_post(token_endpoint(cloud), url::form_urlencode(form), stop), "Token 请求失败", "读取响应失败: ");
  if (!response) return std::unexpected(response.error());
  if (response->ok()) {
    try {
      TokenSuccessResponse token = read_token_success_response(response->body);
      // Filled by position, so the order must match the struct's fields. The lifetime just read is
      // not carried over, and a missing refresh token stays nullopt.
      return TokenPollResult{std::nullopt, "authorized", std::move(token.access_token),
                             std::move(token.refresh_token)};
    } catch (const json::ParseError& e) {
      return std::unexpected(fmt::format("解析 Token 响应失败: {}", e.what()));
    }
  }
  // The device-code grant reports a sign-in that is still open as an error with status 400, so
  // this status alone does not mean failure. A body with "authorization_pending" returns a pending
  // result to poll again; one with "access_denied" becomes 授权失败 with the body attached.
  if (response->status == 400) {
    if (auto decided = pending_or_expired(response->body)) return *decided;
    return std::unexpected(fmt::format("授权失败: {}", response->body));
  }
  return std::unexpected(
      fmt::format("Token 请求失败 (HTTP {}): {}", http::status_text(response->status), response->body));
}

std::expected<TokenExchangeResult, std::string> exchange_refresh_token(std::string_view client_id,
                                                                       std::string_view client_secret,
                                                                       std::string_view refresh_token,
                                                                       std::string_view cloud,
                                                                       const std::stop_token& stop) {
  std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "refresh_token"},
                                                           {"client_id", std::string(client_id)},
                                                           {"refresh_token", std::string(refresh_token)}};
  // The same rule as when polling: no client_secret member for a blank secret.
  if (!is_blank(client_secret)) form.emplace_back("client_secret", std::string(client_secret));
  auto response =
      send_once(form_post(token_endpoint(cloud), form_urlencode(form), stop), "刷新 Token 失败", "读取响应失败: ");
  if (!response) return std::unexpected(response.error());
  // Unlike polling, a refresh has no waiting state, so any status that is not a success is final,
  // 400 included.
  if (!response->ok()) {
    return std::unexpected(
        fmt::format("刷新 Token 失败 (HTTP {}): {}", http::status_text(response->status), response->body));
  }
  try {
    TokenSuccessResponse token = read_token_success_response(response->body);
    // An empty refresh_token here means the reply brought no new one. Callers must test for that
    // before they replace a stored token, or they would lose the one they have.
    return TokenExchangeResult{std::move(token.access_token), token.refresh_token.value_or(""), token.expires_in};
  } catch (const json::ParseError& e) {
    return std::unexpected(fmt::format("解析刷新响应失败: {}", e.what()));
  }
}

}  // namespace quillora::cloud_office::onedrive_auth
