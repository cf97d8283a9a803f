// IdentityPeer: a loopback double of the Microsoft identity platform's
// device-code sign-in on HttpPeer, one instance per cloud.
//
// POST /common/oauth2/v2.0/devicecode issues the next device code ("dc-1",
// "dc-2", ...) with user code, verification page, interval 5 and expires_in
// 900. POST /common/oauth2/v2.0/token answers a device-code grant from the
// script of its device code, one step per poll (the last step repeats; an
// unscripted code is pending), and a refresh grant with new tokens for the
// accepted refresh token, invalid_grant for any other. The fault hook may
// answer any request in place of the peer (401, 500, trailing text, a stall).
// Form bodies are recorded with the requests.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_peer.h"

namespace quillora::testing {

// One answer of a token poll.
enum class PollStep { kPending, kSlowDown, kExpired, kDenied, kSuccess, kSuccessNoRefresh, kSuccessNoExpiry };

// Scripts per device code, shared by the identity and Baidu OAuth doubles.
class PollScripts {
 public:
  void script(const std::string& device_code, std::vector<PollStep> steps);
  // The next step for the code (the last one repeats).
  PollStep next(const std::string& device_code);

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<PollStep>> scripts_;
  std::map<std::string, std::size_t> polls_;
};

// "a=1&b=2" as a map (form-decoded).
std::map<std::string, std::string> form_fields(std::string_view text);

class IdentityPeer {
 public:
  using Fault = std::function<std::optional<ScriptedResponse>(const RecordedRequest&)>;

  IdentityPeer();

  HttpPeer& http() { return http_; }
  // "http://127.0.0.1:<port>".
  std::string base() const;
  void script(const std::string& device_code, std::vector<PollStep> steps) { scripts_.script(device_code, steps); }
  void set_fault(Fault fault);
  std::vector<RecordedRequest> requests() const { return http_.requests(); }

  std::string accepted_refresh_token = "rt-0";

 private:
  ScriptedResponse handle(const RecordedRequest& request);

  PollScripts scripts_;
  std::mutex mutex_;
  Fault fault_;
  int issued_codes_ = 0;
  int issued_tokens_ = 0;
  HttpPeer http_;
};

}  // namespace quillora::testing
