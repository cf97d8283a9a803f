// The Outlook notes sync's own waits and trusted hosts, beside the shared
// endpoints (Graph and identity hosts, CA file, Graph time-outs). The
// defaults are the real values; tests point the hosts at 127.0.0.1.
// Thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quillora::sync::outlook_notes {

struct OutlookSettings {
  // The sign-in requests: connecting (the whole request is the endpoints' oauth_timeout).
  std::chrono::milliseconds oauth_connect_timeout{10'000};
  // The hosts a device-code verification page may be on.
  std::vector<std::string> verification_hosts{"login.microsoftonline.com", "microsoft.com", "www.microsoft.com"};
  // The diagnostic probes: the whole request and connecting.
  std::chrono::milliseconds diagnose_timeout{20'000};
  std::chrono::milliseconds diagnose_connect_timeout{8'000};
};

OutlookSettings current_settings();
void set_settings(OutlookSettings settings);
void reset_settings();

}  // namespace quillora::sync::outlook_notes
