/*
 * Plays the server side of an OAuth device-code sign-in from replies that a test sets up. handle
 * is the HttpPeer's callback: it decodes the posted form, stores it under its endpoint and picks
 * the reply. The setters and getters are the test's side of the same state, and both sides hold
 * mutex_ while they use it. The static builders touch no shared state, so they serve handle and a
 * test's scripts alike.
 */
#include "support/outlook_identity_peer.h"

namespace quillora::testing {

// The first match wins when a key is repeated.
std::string form_field(const url::QueryPairs& form, std::string_view key) {
  for (const auto& [k, v] : form)
    if (k == key) return v;
  return {};
}

// http_ is the last member, so the state its callback uses is constructed before it and destroyed
// after it.
OutlookIdentityPeer::OutlookIdentityPeer(const TestCertificates& certs)
    : http_([this](const RecordedRequest& r) { return handle(r); }, certs) {
  device_reply_ = Json{{"device_code", "device-code-1"},
                       {"user_code", "ABCD-EFGH"},
                       {"verification_uri", "https://127.0.0.1/link"},
                       {"expires_in", 900},
                       {"interval", 5},
                       {"message", "enter the code"}};
}

std::string OutlookIdentityPeer::base() const {
  // The slash goes because callers append paths that begin with one.
  std::string u = http_.url("/");
  u.pop_back();
  return u;
}

void OutlookIdentityPeer::set_device_reply(Json reply) {
  std::lock_guard lock(mutex_);
  device_reply_ = std::move(reply);
}

void OutlookIdentityPeer::script_token(ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  token_script_.push_back(std::move(response));
}

std::vector<url::QueryPairs> OutlookIdentityPeer::token_forms() const {
  std::lock_guard lock(mutex_);
  return token_forms_;
}

std::vector<url::QueryPairs> OutlookIdentityPeer::device_forms() const {
  std::lock_guard lock(mutex_);
  return device_forms_;
}

ScriptedResponse OutlookIdentityPeer::json_reply(int status, const Json& body) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body.dump();
  return r;
}

ScriptedResponse OutlookIdentityPeer::tokens(std::string access, std::optional<std::string> refresh,
                                      std::optional<std::string> scope, std::optional<Json> expires_in) {
  Json body{{"token_type", "Bearer"}, {"access_token", std::move(access)}};
  // An absent optional leaves its field out altogether instead of sending null. expires_in is a
  // Json value, so a test can also send a string there.
  if (refresh) body["refresh_token"] = *refresh;
  if (scope) body["scope"] = *scope;
  if (expires_in) body["expires_in"] = *expires_in;
  return json_reply(200, body);
}

ScriptedResponse OutlookIdentityPeer::oauth_error(std::string code, int status) {
  return json_reply(status, Json{{"error", std::move(code)}, {"error_description", "details"}});
}

ScriptedResponse OutlookIdentityPeer::handle(const RecordedRequest& request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  const url::QueryPairs form = url::form_urldecode(request.body);
  std::lock_guard lock(mutex_);
  const bool public_client = form_field(form, "client_secret").empty() && !form_field(form, "client_id").empty();
  // This comes before any form is stored, so a request refused here leaves no trace in the form
  // lists. The content type must match exactly; one with a charset parameter is refused.
  if (request.method != "POST" || request.header("Content-Type") != "application/x-www-form-urlencoded")
    return oauth_error("invalid_request");
  if (path == "/consumers/oauth2/v2.0/devicecode") {
    // Stored before the client check, so a test can inspect a refused form too.
    device_forms_.push_back(form);
    if (!public_client) return oauth_error("invalid_request");
    return json_reply(200, device_reply_);
  }
  if (path == "/consumers/oauth2/v2.0/token") {
    token_forms_.push_back(form);
    if (!public_client) return oauth_error("invalid_request");
    if (!token_script_.empty()) {
      ScriptedResponse next = std::move(token_script_.front());
      token_script_.pop_front();
      return next;
    }
    // The first refresh gives "refreshed-1", the next "refreshed-2". No refresh token is sent, so
    // the client has to go on with its old one.
    if (form_field(form, "grant_type") == "refresh_token")
      return tokens("refreshed-" + std::to_string(++refreshes_), std::nullopt, std::nullopt);
    return oauth_error("authorization_pending");
  }
  ScriptedResponse missing;
  missing.status = 404;
  return missing;
}

}  // namespace quillora::testing
