// BaiduOAuthPeer: a loopback double of the Baidu open platform's OAuth host
// for the sign-in, over TLS with a throwaway CA.
//
// GET /oauth/2.0/device/code issues the next device code ("bdc-1", ...) with
// user code, verification_url, qrcode_url, expires_in 300 and interval 5.
// GET /oauth/2.0/token answers grant_type=device_token from the code's script
// (PollScripts; the last step repeats, unscripted codes are pending) and
// grant_type=refresh_token with new tokens for the accepted refresh token.
// Only client_id/client_secret pairs that match are served. The fault hook
// may answer any request in place of the peer. Requests keep their raw query.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "support/http_peer.h"
#include "support/identity_peer.h"
#include "support/temp_dir.h"
#include "sync/baidu/client.h"

namespace quillora::testing {

class BaiduOAuthPeer {
 public:
  using Fault = std::function<std::optional<ScriptedResponse>(const RecordedRequest&)>;

  BaiduOAuthPeer();

  // The current settings with the OAuth host and trust pointing here.
  sync::baidu::BaiduSettings settings() const;
  HttpPeer& http() { return http_; }
  void script(const std::string& device_code, std::vector<PollStep> steps) { scripts_.script(device_code, steps); }
  void set_fault(Fault fault);
  std::vector<RecordedRequest> requests() const { return http_.requests(); }

  std::string client_id = "app-key";
  std::string client_secret = "app-secret";
  std::string accepted_refresh_token = "brt-0";

 private:
  ScriptedResponse handle(const RecordedRequest& request);

  TempDir dir_;
  std::string ca_path_;
  TestCertificates certs_;
  PollScripts scripts_;
  std::mutex mutex_;
  Fault fault_;
  int issued_codes_ = 0;
  int issued_tokens_ = 0;
  HttpPeer http_;
};

}  // namespace quillora::testing
