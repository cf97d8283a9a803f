// Pieces of the Microsoft device-code sign-in that the sign-in commands use:
// the form body, the scope, the identity platform's HTTP client, the text
// for a request that got no answer, and the device-code reply.
//
// The HTTP client connects within 15 s and ends each request after 30 s, and
// follows redirects only within the identity host's origin, so a form body
// with a refresh token or client secret is never sent anywhere else. All
// functions are free of shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.h"
#include "sync/endpoints.h"

namespace quillora::sync::onedrive_auth {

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

}  // namespace quillora::sync::onedrive_auth
