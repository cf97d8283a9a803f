/*
 * Turns a typed server address into one normal form, keeps the pairing's credential as JSON in the
 * secret store, and carries one HTTP exchange from request to answer. Callers normalise the
 * address first, because the stored one is compared with it as plain text. They then build a
 * client, take a request from it, authorize it and pass it to exchange. A failure before the
 * answer's head is thrown as Error, while a body that breaks off later comes back inside
 * InboxAnswer, so the status can still be judged.
 */
#include "wechat/collection/connection.h"

#include <exception>
#include <utility>

#include "core/error.h"
#include "core/text.h"
#include "core/url.h"
#include "lock/secret.h"

namespace quillora::wechat::collection {

const InboxSettings& default_inbox_settings() {
  static const InboxSettings settings{};
  return settings;
}

std::string encode_inbox_credential(const WechatInboxCredential& credential) {
  Json j = Json::object();
  j["serverUrl"] = credential.server_url;
  j["deviceId"] = credential.device_id;
  j["accessToken"] = credential.access_token;
  return j.dump();
}

// Damaged text gives nullopt, so that load_inbox_credential can answer with its own message;
// exceptions other than ParseError pass through.
std::optional<WechatInboxCredential> decode_inbox_credential(std::string_view text) {
  try {
    const Json j = json::parse_strict(text);
    if (!j.is_object()) return std::nullopt;
    return WechatInboxCredential{json::get_string(j, "serverUrl"), json::get_string(j, "deviceId"),
                                 json::get_string(j, "accessToken")};
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

std::string check_inbox_server_url(std::string_view server_url) {
  const std::string trimmed = text::trim_white_space(server_url);
  auto parsed = url::parse(trimmed);
  if (!parsed) throw Error(std::string(kAddressInvalid));
  url::Url u = std::move(*parsed);
  // The scheme is tested before the host, so "mailto:a", which fails both tests, gets the HTTPS
  // message.
  if (u.scheme != "https") throw Error(std::string(kHttpsRequired));
  if (u.opaque_path || !u.host || u.host->empty()) throw Error(std::string(kAddressInvalid));
  u.query.reset();
  u.fragment.reset();
  while (!u.path.empty() && u.path.back().empty()) u.path.pop_back();
  // With no path left the text may still end in "/", so it is stripped once more; otherwise
  // appending would give "//v1".
  std::string base = u.href();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

WechatInboxCredential load_inbox_credential(const std::string& base_url) {
  const std::optional<std::string> stored = secret::read_secret(secret::kWechatInbox);
  if (!stored) throw Error(std::string(kNotBound));
  std::optional<WechatInboxCredential> credential = decode_inbox_credential(*stored);
  if (!credential) throw Error(std::string(kCredentialDamaged));
  // An exact comparison, which works because both sides went through check_inbox_server_url. It
  // keeps a token from being sent to a server other than the one that issued it.
  if (credential->server_url != base_url) throw Error(std::string(kServerChanged));
  return std::move(*credential);
}

void store_inbox_credential(const WechatInboxCredential& credential) {
  secret::write_secret(secret::kWechatInbox, encode_inbox_credential(credential));
}

InboxClient::InboxClient(const InboxSettings& settings)
    : settings_(settings),
      client_(std::make_unique<http::Client>(http::ClientOptions{
          .max_connections = 1, .default_headers = {{"User-Agent", std::string(kUserAgent)}}})) {}

http::Request InboxClient::request(std::string method, std::string url, std::stop_token stop) const {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.connect_timeout = settings_.connect_timeout;
  r.timeout = settings_.request_timeout;
  r.redirects = http::RedirectPolicy::kHttpsOnly;
  r.max_redirects = settings_.max_redirects;
  r.ca_file = settings_.ca_file;
  r.cancel = std::move(stop);
  return r;
}

// Call once per request, since both lists are appended to. The secret_headers entry marks the
// value as sensitive and belongs with the header itself.
void InboxClient::authorize(http::Request& request, const WechatInboxCredential& credential) {
  request.headers.emplace_back("Authorization", "Bearer " + credential.access_token);
  request.secret_headers.emplace_back("Authorization");
}

InboxClient inbox_http_client(const InboxSettings& settings) {
  try {
    return InboxClient(settings);
  } catch (const std::exception& e) {
    throw Error(std::string(kClientFailed) + e.what());
  }
}

std::optional<std::string> InboxAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (text::ascii_iequals(key, name)) return value;
  return std::nullopt;
}

InboxAnswer exchange(const InboxClient& client, http::Request request, std::string_view connect_prefix,
                     std::string_view read_prefix) {
  // The head is kept as it arrives, so a body that fails afterwards is told
  // apart from a request that got no answer at all.
  std::optional<http::Response> head;
  // If this runs more than once, the last head wins.
  request.on_head = [&head](const http::Response& h) {
    head = h;
    return true;
  };
  try {
    http::Response response = client.client().send(request);
    return InboxAnswer{response.status, std::move(response.headers), std::move(response.body), std::nullopt};
  } catch (const http::HttpError& e) {
    // Too large with no head seen means the announced size was refused. Without a read_prefix this
    // falls through to the connect_prefix text below.
    if (!head && e.kind() == http::ErrorKind::kTooLarge && !read_prefix.empty())
      throw Error(std::string(read_prefix) + e.what());
    // A cancelled request is an error even after its head arrived, so a caller never takes it for
    // an answer.
    if (!head || e.kind() == http::ErrorKind::kCancelled) throw Error(std::string(connect_prefix) + e.what());
    return InboxAnswer{head->status, std::move(head->headers), {}, std::string(e.what())};
  }
}

std::string inbox_response_error(const InboxAnswer& answer) {
  if (!answer.body_error) {
    try {
      const Json j = json::parse_strict(answer.body);
      if (j.is_object()) {
        if (auto it = j.find("error"); it != j.end() && it->is_string()) {
          std::string message = it->get<std::string>();
          // Trimming only tests for blankness: {"error":"  "} falls through to the HTTP status
          // text, and so does a body that is not a JSON object.
          if (!text::trim_white_space(message).empty()) return message;
        }
      }
    } catch (const json::ParseError&) {
    }
  }
  return "微信收集服务请求失败（HTTP " + http::status_text(answer.status) + "）";
}

void throw_unreadable(std::string_view description) {
  throw Error(std::string(kUnreadableAnswer) + std::string(description));
}

}  // namespace quillora::wechat::collection
