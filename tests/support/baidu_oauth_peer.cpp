/*
 * Answers the device sign-in and token requests of the Baidu client over TLS. Requests go through
 * handle() in a fixed order: the fault hook, the method, the client id, the path, and for tokens
 * the client secret and the grant type. Codes and tokens are numbered from counters guarded by
 * mutex_, so a test can predict them. The constructor writes the CA certificate to a temporary
 * file, and settings() passes that file and the server's port to the client.
 */
#include "support/baidu_oauth_peer.h"

#include <fstream>

#include "core/json.h"

namespace quillora::testing {
namespace {

ScriptedResponse json_reply(int status, const Json& body) {
  return ScriptedResponse{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

ScriptedResponse oauth_error(std::string_view code, std::string_view description) {
  return json_reply(400, Json{{"error", code}, {"error_description", description}});
}

}  // namespace

// Members are built in the order the class declares them, with http_ last, so whatever handle()
// uses exists before the server can call it. Teardown runs the other way and ends the server
// first.
BaiduOAuthPeer::BaiduOAuthPeer()
    : ca_path_((dir_ / "ca.pem").string()),
      certs_(make_test_certificates()),
      http_([this](const RecordedRequest& r) { return handle(r); }, certs_) {
  std::ofstream(ca_path_) << certs_.ca_pem;
}

// Starts from the current settings and replaces just the host and the CA file; the other values
// stay as they are.
sync::baidu::BaiduSettings BaiduOAuthPeer::settings() const {
  sync::baidu::BaiduSettings s = sync::baidu::current_settings();
  s.oauth_host = "127.0.0.1:" + std::to_string(http_.port());
  s.ca_file = ca_path_;
  return s;
}

void BaiduOAuthPeer::set_fault(Fault fault) {
  std::lock_guard lock(mutex_);
  fault_ = std::move(fault);
}

ScriptedResponse BaiduOAuthPeer::handle(const RecordedRequest& request) {
  Fault fault;
  {
    std::lock_guard lock(mutex_);
    // The hook is copied under the lock and called without it, so it may take its time or call
    // set_fault() itself without a deadlock.
    fault = fault_;
  }
  if (fault) {
    // An empty result lets the request go on to the normal handling.
    if (auto answer = fault(request)) return *answer;
  }
  if (request.method != "GET") return ScriptedResponse{.status = 405};
  const std::size_t q = request.target.find('?');
  const std::string path = request.target.substr(0, q);
  const auto fields = form_fields(q == std::string::npos ? "" : std::string_view(request.target).substr(q + 1));
  // A missing field reads as an empty string, so a request without client_id is refused like one
  // with a wrong id.
  auto field = [&](const std::string& key) { return fields.count(key) ? fields.at(key) : std::string(); };
  // Checked before the path, so a wrong id on an unknown path gets invalid_client and not 404.
  if (field("client_id") != client_id) return oauth_error("invalid_client", "unknown client_id");
  if (path == "/oauth/2.0/device/code") {
    std::lock_guard lock(mutex_);
    const int n = ++issued_codes_;
    return json_reply(200, Json{{"device_code", "bdc-" + std::to_string(n)},
                                {"user_code", "bu" + std::to_string(n)},
                                {"verification_url", "https://openapi.example/device"},
                                {"qrcode_url", "https://openapi.example/qr"},
                                {"expires_in", 300},
                                {"interval", 5}});
  }
  if (path != "/oauth/2.0/token") return ScriptedResponse{.status = 404};
  // Needed only from here on; asking for a device code takes the client id alone.
  if (field("client_secret") != client_secret) return oauth_error("invalid_client", "unknown client secret");
  // One number is shared by the whole answer, so bat-3 comes with brt-3. The two flags leave out
  // the refresh token or the lifetime, which is 2592000 seconds, or 30 days.
  auto tokens = [&](bool refresh, bool expiry) {
    int n = 0;
    {
      std::lock_guard lock(mutex_);
      n = ++issued_tokens_;
    }
    Json body{{"access_token", "bat-" + std::to_string(n)}, {"scope", "basic netdisk"}};
    if (expiry) body["expires_in"] = 2592000;
    if (refresh) body["refresh_token"] = "brt-" + std::to_string(n);
    return json_reply(200, body);
  };
  if (field("grant_type") == "refresh_token") {
    // A refresh does not change accepted_refresh_token. The same token keeps working, and the new
    // one is refused until a test assigns it.
    if (field("refresh_token") != accepted_refresh_token) return oauth_error("expired_token", "refresh token expired");
    return tokens(true, true);
  }
  if (field("grant_type") != "device_token") return oauth_error("unsupported_grant_type", "grant");
  // Each poll takes the next step from the script of its device code, so the outcome depends on
  // how often that code has been polled.
  switch (scripts_.next(field("code"))) {
    case PollStep::kPending:
      return oauth_error("authorization_pending", "User has not yet completed the authorization");
    case PollStep::kSlowDown:
      return oauth_error("slow_down", "polling too often");
    case PollStep::kExpired:
      return oauth_error("expired_token", "device code expired");
    case PollStep::kDenied:
      return oauth_error("authorization_declined", "the user declined");
    case PollStep::kSuccess:
      return tokens(true, true);
    case PollStep::kSuccessNoRefresh:
      return tokens(false, true);
    case PollStep::kSuccessNoExpiry:
      return tokens(true, false);
  }
  return ScriptedResponse{.status = 500};
}

}  // namespace quillora::testing
