/*
 * Supplies the pieces of the OAuth sign-in for OneDrive: scope and identity address for a cloud,
 * form encoding, an HTTP client with sign-in limits, error descriptions and the device-code reply
 * reader. The functions do not call one another in a fixed sequence; a caller encodes a form,
 * sends it through OAuthHttpClient and parses the body.
 */
#include "sync/onedrive_auth.h"

#include <fmt/core.h>

#include "core/json.h"
#include "core/url.h"
#include "sync/onedrive.h"

namespace quillora::sync::onedrive_auth {
namespace {

constexpr std::size_t kMaxChain = 4;

// Time-outs are tested before the kind, so one that struck while connecting reads as a time-out
// and not as a failed connection.
std::string_view category(const http::HttpError& e) {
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

}  // namespace

std::string form_urlencode_value(std::string_view text) { return url::percent_encode(text, url::EncodeSet::kUnreserved); }

// Names and values are encoded separately, so an "&" or "=" inside a value cannot split a pair. No
// pairs give an empty string.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += form_urlencode_value(name) + "=" + form_urlencode_value(value);
  }
  return out;
}

std::string onedrive_scope(std::string_view cloud, std::string_view root_mode) {
  if (root_mode == "appFolder" && !onedrive::is_china_cloud(cloud)) return "Files.ReadWrite.AppFolder offline_access";
  return "Files.ReadWrite offline_access";
}

std::string identity_base(std::string_view cloud) {
  const endpoints::Endpoints e = endpoints::current();
  return onedrive::is_china_cloud(cloud) ? e.identity_china : e.identity_global;
}

OAuthHttpClient::OAuthHttpClient() : settings_(endpoints::current()) {}

// Overwrites the caller's time-outs and redirect policy; only a ca_file already set survives.
// Same-origin redirects keep the form's secrets from being sent on to another host.
http::Response OAuthHttpClient::send(http::Request request) {
  request.connect_timeout = settings_.oauth_connect_timeout;
  request.timeout = settings_.oauth_timeout;
  request.redirects = http::RedirectPolicy::kSameOrigin;
  if (!request.ca_file) request.ca_file = settings_.ca_file;
  return client_.send(request);
}

OAuthHttpClient oauth_http_client() { return OAuthHttpClient(); }

std::string join_error_chain(const std::vector<std::string>& descriptions) {
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < descriptions.size() && kept.size() < kMaxChain; ++i) {
    const std::string_view d = descriptions[i];
    // The first entry is kept even when empty, so kept.back() is valid from then on. "a", "a", "",
    // "b" gives "a -> b"; only neighbouring repeats are dropped.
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
  return fmt::format("{}: {}；{}", context, category(error), join_error_chain({error.what(), error.cause()}));
}

DeviceCodeResponse read_device_code_response(std::string_view json_text) {
  const json::Document doc = json::parse_document(json_text);
  return doc.read([](const Json& root) {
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

}  // namespace quillora::sync::onedrive_auth
