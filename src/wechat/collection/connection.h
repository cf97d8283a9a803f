// The connection to a paired collection server: the address check and its
// normal form, the stored binding, the HTTP client and the exchange that
// every collection command makes, and the texts that failures turn into.
//
// The server speaks a small REST protocol under "/v1/" over https only. Each
// command call checks the address, reads the binding anew from the sealed
// credential store (name secret::kWechatInbox), builds a new client and sends
// exactly one request; nothing is cached or retried. Redirects are followed
// to https addresses only, and the bearer token goes only to the base
// address's origin (the client drops it on a hop elsewhere). The access
// token never appears in an error text, a log line or a command's reply.
// Failures throw quillora::Error with the user-facing text.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/http.h"
#include "core/json.h"

namespace quillora::wechat::collection {

// QUILLORA_VERSION: the project version, set by the build.
inline constexpr std::string_view kUserAgent = "Quillora/" QUILLORA_VERSION;

inline constexpr std::string_view kAddressInvalid = "微信收集服务地址无效";
inline constexpr std::string_view kHttpsRequired = "微信收集服务必须使用 HTTPS";
inline constexpr std::string_view kNotBound = "这台设备尚未绑定微信公众号";
inline constexpr std::string_view kCredentialDamaged = "微信收集凭据已损坏，请重新绑定";
inline constexpr std::string_view kServerChanged = "服务地址已改变，请重新绑定微信公众号";
inline constexpr std::string_view kClientFailed = "无法初始化微信收集连接: ";
inline constexpr std::string_view kConnectFailed = "无法连接微信收集服务: ";
inline constexpr std::string_view kUnreadableAnswer = "微信收集服务返回了无法识别的数据: ";

// Limits of the client. The defaults are the product's; tests shrink the
// time-outs and point ca_file at a throwaway authority.
struct InboxSettings {
  std::chrono::milliseconds connect_timeout{6'000};
  std::chrono::milliseconds request_timeout{15'000};  // from connecting until the body is read
  int max_redirects = 10;
  std::size_t max_attachment_bytes = 32 * 1024 * 1024;
  std::optional<std::string> ca_file{};
};

const InboxSettings& default_inbox_settings();

// The binding that pairing stored.
struct WechatInboxCredential {
  std::string server_url;  // the base address
  std::string device_id;
  std::string access_token;
};

// Compact JSON with serverUrl, deviceId, accessToken in that order.
std::string encode_inbox_credential(const WechatInboxCredential& credential);
// Nothing when the text is not JSON, a key is missing, given twice or not a string.
std::optional<WechatInboxCredential> decode_inbox_credential(std::string_view text);

// The base address: https, a host, an optional port and path prefix, no
// query, fragment or trailing "/".
std::string check_inbox_server_url(std::string_view server_url);

// The stored binding for this base address.
WechatInboxCredential load_inbox_credential(const std::string& base_url);
void store_inbox_credential(const WechatInboxCredential& credential);

// One client for one command call.
class InboxClient {
 public:
  explicit InboxClient(const InboxSettings& settings);

  // A request with the client's time-outs, trust and redirect rule.
  http::Request request(std::string method, std::string url, std::stop_token stop) const;
  // Adds the bearer header of the binding.
  static void authorize(http::Request& request, const WechatInboxCredential& credential);

  const InboxSettings& settings() const { return settings_; }
  http::Client& client() const { return *client_; }

 private:
  InboxSettings settings_;
  std::unique_ptr<http::Client> client_;
};

InboxClient inbox_http_client(const InboxSettings& settings);

// What came back. body_error holds the client's text when the head arrived
// but the body could not be read (cut short, stalled, too large).
struct InboxAnswer {
  int status = 0;
  http::Headers headers{};
  std::string body{};
  std::optional<std::string> body_error{};

  bool ok() const { return status >= 200 && status <= 299; }
  std::optional<std::string> header(std::string_view name) const;
};

// Sends the request; when no head arrives, fails with connect_prefix and the
// client's description of the failure. A body refused by its announced size
// (over request.max_body_bytes) fails with read_prefix instead.
InboxAnswer exchange(const InboxClient& client, http::Request request,
                     std::string_view connect_prefix = kConnectFailed, std::string_view read_prefix = {});

// The message of an answer outside 200..299: the body's non-blank `error`
// string as it is, else "微信收集服务请求失败（HTTP 404 Not Found）".
std::string inbox_response_error(const InboxAnswer& answer);

// The body of a success answer as strict JSON read by `read`; any failure is
// kUnreadableAnswer and the description.
template <class Read>
auto read_inbox_record(const InboxAnswer& answer, Read&& read, const json::StrictOptions& options = {})
    -> decltype(read(std::declval<const Json&>()));

[[noreturn]] void throw_unreadable(std::string_view description);

template <class Read>
auto read_inbox_record(const InboxAnswer& answer, Read&& read, const json::StrictOptions& options)
    -> decltype(read(std::declval<const Json&>())) {
  if (answer.body_error) throw_unreadable(*answer.body_error);
  try {
    const Json value = json::parse_strict(answer.body, options);
    return read(value);
  } catch (const json::ParseError& e) {
    throw_unreadable(e.what());
  }
}

}  // namespace quillora::wechat::collection
