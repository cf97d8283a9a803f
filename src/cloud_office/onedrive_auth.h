// The Microsoft device-code sign-in: the form body, the scope, the identity
// platform's HTTP client, the text for a request that got no answer, the
// three reply records the sign-in commands give the page, and the three
// requests (device code, one poll, one refresh).
//
// The HTTP client connects within 15 s and ends each request after 30 s, and
// follows redirects only within the identity host's origin, so a form body
// with a refresh token or client secret is never sent anywhere else. All
// functions are free of shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "cloud_office/endpoints.h"

namespace quillora::cloud_office::onedrive_auth {

// Letters, digits and "-", ".", "_", "~" stay; every other byte is "%XX"
// (a space is "%20", never "+").
std::string form_urlencode_value(std::string_view text);
// "name=value" pairs in order, joined with "&".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// "Files.ReadWrite.AppFolder offline_access" for the root mode "appFolder"
// on the global cloud, "Files.ReadWrite offline_access" otherwise.
std::string onedrive_scope(std::string_view cloud, std::string_view root_mode);

// The identity platform's base ("https://host" without "/") of a cloud.
std::string identity_base(std::string_view cloud);

class OAuthHttpClient {
 public:
  OAuthHttpClient();
  OAuthHttpClient(const OAuthHttpClient&) = delete;
  OAuthHttpClient& operator=(const OAuthHttpClient&) = delete;

  // Applies the client's time-outs, redirect rule and trust settings.
  http::Response send(http::Request request);

 private:
  endpoints::Endpoints settings_;
  http::Client client_;
};

// A new client for one command's requests.
OAuthHttpClient oauth_http_client();

// "{context}: {category}；{chain}": the category is "请求超时", "连接失败",
// "请求构造或传输失败" or "网络传输失败"; the chain is the error's own
// description and its causes, neighbours that repeat listed once, at most
// four, joined with " -> ".
std::string describe_http_error(std::string_view context, const http::HttpError& error);
// The chain rule alone, for any list of descriptions (nearest cause first).
std::string join_error_chain(const std::vector<std::string>& descriptions);

struct DeviceCodeResponse {
  std::string device_code{};
  std::string user_code{};
  std::string verification_uri{};
  std::uint64_t interval = 0;
  std::uint64_t expires_in = 0;
};

// One JSON object with the five members (unknown ones skipped); throws
// json::ParseError naming the fault.
DeviceCodeResponse read_device_code_response(std::string_view json_text);
void to_json(Json& json, const DeviceCodeResponse& r);

// The identity platform's token reply: access token and lifetime required,
// refresh token optional.
struct TokenSuccessResponse {
  std::string access_token{};
  std::optional<std::string> refresh_token{};
  std::uint64_t expires_in = 0;
};
TokenSuccessResponse read_token_success_response(std::string_view json_text);

// One poll's outcome as the page sees it; absent members are written as null.
struct TokenPollResult {
  std::optional<std::uint64_t> expires_in{};
  std::string status{};  // "authorized", "pending" or "expired"
  std::optional<std::string> access_token{};
  std::optional<std::string> refresh_token{};

  static TokenPollResult pending() { return {std::nullopt, "pending", std::nullopt, std::nullopt}; }
  static TokenPollResult expired() { return {std::nullopt, "expired", std::nullopt, std::nullopt}; }
  bool operator==(const TokenPollResult&) const = default;
};
void to_json(Json& json, const TokenPollResult& r);

// A set of tokens; expires_in is 0 when the set comes from the credential store.
struct TokenExchangeResult {
  std::string access_token{};
  std::string refresh_token{};
  std::uint64_t expires_in = 0;
  bool operator==(const TokenExchangeResult&) const = default;
};
void to_json(Json& json, const TokenExchangeResult& r);

inline constexpr std::string_view kClientIdMissing = "Microsoft OAuth Client ID 未配置";
inline constexpr std::string_view kDeviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code";
inline constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";
// The reader's text for a body that is not the expected record.
inline constexpr std::string_view kUndecodableBody = "error decoding response body";

// A POST of a form body with the form's Content-Type and the stop token.
http::Request form_post(std::string url, std::string body, const std::stop_token& stop);

// The device-code and token endpoints of a cloud's authority.
std::string device_code_endpoint(std::string_view cloud);
std::string token_endpoint(std::string_view cloud);

// The poll's decision on a 400 reply, searching the body as text:
// "authorization_pending" or "slow_down" (keep polling, at the caller's
// pace) is pending, "expired_token" expired, anything else nothing.
std::optional<TokenPollResult> pending_or_expired(std::string_view body);

// The three requests of the OneDrive sign-in. Each sends one request through
// a new oauth_http_client and returns the record or the failure text; the
// stop token ends a request early. A blank client id fails the device-code
// request before anything is sent; the device-code body never carries the
// client secret; a blank secret is left out of the poll and the refresh.
std::expected<DeviceCodeResponse, std::string> request_device_code(std::string_view client_id, std::string_view cloud,
                                                                   std::string_view root_mode,
                                                                   const std::stop_token& stop = {});
std::expected<TokenPollResult, std::string> poll_device_token(std::string_view client_id,
                                                              std::string_view client_secret,
                                                              std::string_view device_code, std::string_view cloud,
                                                              const std::stop_token& stop = {});
std::expected<TokenExchangeResult, std::string> exchange_refresh_token(std::string_view client_id,
                                                                       std::string_view client_secret,
                                                                       std::string_view refresh_token,
                                                                       std::string_view cloud,
                                                                       const std::stop_token& stop = {});

}  // namespace quillora::cloud_office::onedrive_auth
