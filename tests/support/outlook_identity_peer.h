// OutlookIdentityPeer: the identity platform's device-code and token endpoints of
// the consumers tenant ("/consumers/oauth2/v2.0/devicecode" and "/token") on
// HttpPeer over TLS.
//
// The device-code endpoint answers device_reply. The token endpoint answers
// the scripted replies in order, then "authorization_pending" for a device
// poll and fresh tokens for a refresh grant. A request that carries a
// "client_secret" field, or no "client_id", gets 400 invalid_request. Every
// request's decoded form is kept.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/url.h"
#include "support/http_peer.h"

namespace quillora::testing {

class OutlookIdentityPeer {
 public:
  explicit OutlookIdentityPeer(const TestCertificates& certs);

  // "https://127.0.0.1:<port>".
  std::string base() const;
  HttpPeer& http() { return http_; }

  void set_device_reply(Json reply);
  void script_token(ScriptedResponse response);
  // The forms posted to "/token" and "/devicecode", in order.
  std::vector<url::QueryPairs> token_forms() const;
  std::vector<url::QueryPairs> device_forms() const;

  static ScriptedResponse json_reply(int status, const Json& body);
  static ScriptedResponse tokens(std::string access, std::optional<std::string> refresh, std::optional<std::string> scope,
                                 std::optional<Json> expires_in = std::nullopt);
  static ScriptedResponse oauth_error(std::string code, int status = 400);

 private:
  ScriptedResponse handle(const RecordedRequest& request);

  mutable std::mutex mutex_;
  Json device_reply_;
  std::deque<ScriptedResponse> token_script_;
  std::vector<url::QueryPairs> token_forms_;
  std::vector<url::QueryPairs> device_forms_;
  int refreshes_ = 0;
  HttpPeer http_;
};

// The value of a form field, or "" when absent.
std::string form_field(const url::QueryPairs& form, std::string_view key);

}  // namespace quillora::testing
