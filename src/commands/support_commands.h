// The two commands that reach outside the program.
//
// fetch_support_config (Async) downloads the support page's description from
// the support site, checks every part of it strictly, fetches its QR image
// and returns everything ready to show, the image as a data URL. Links must
// use the site's scheme and exactly the support domain or "www." + it, with
// no user name or password. Redirects are never followed; each of the two
// requests is bounded by a time-out and a body limit. A QR image that fails
// in any way leaves qrDataUrl null and is not reported.
//
// open_external_url (Sync) hands an https link, or a mailto link with a
// non-empty address and no query, fragment or line break, to the desktop's
// opener; every other link is refused.
//
// The support site (scheme, domain, port), the time-out and the opener are
// settings kept on the AppState; tests point them at a loopback peer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/url.h"
#include "platform/shell.h"
#include "bridge/command.h"

namespace quillora::commands {

inline constexpr std::string_view kSupportUserAgent = "Quillora/1.0 Support";
inline constexpr std::chrono::milliseconds kSupportRequestTimeout{2500};
inline constexpr std::size_t kSupportConfigMaxBytes = 65536;
inline constexpr std::size_t kSupportQrMaxBytes = 2097152;

struct SupportSettings {
  std::string domain = "quillora.app";
  std::string scheme = "https";
  std::optional<std::uint16_t> port;
  std::chrono::milliseconds timeout = kSupportRequestTimeout;
  platform::shell::Programs programs;
};

// The settings in force (the AppState's, else the defaults).
const SupportSettings& support_settings(const bridge::AppState& app);

// The normalised link text, or throws "公益支持链接无效" /
// "公益支持链接未通过安全校验".
std::string check_support_link(std::string_view text, const SupportSettings& settings);

std::string support_endpoint(const SupportSettings& settings);

// The result of fetch_support_config, as JSON.
Json fetch_support_config(const SupportSettings& settings);

// Checks the link and returns its normalised text, or throws the refusal.
std::string check_external_url(std::string_view text);

std::vector<bridge::CommandEntry> support_commands();

}  // namespace quillora::commands
