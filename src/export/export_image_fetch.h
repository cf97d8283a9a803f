// The export image fetch: fetch_note_image downloads one web image
// that a note names and hands it back as a data: URL for an export.
//
// The page names the address, so the fetch cannot be aimed at this machine
// or its network: the address must occur in the note itself, be http or
// https on port 80 or 443 without user name or password, and every address
// its host resolves to must be public (outside_address::is_public). Each hop of up to
// four redirects is checked the same way, and each request goes through a
// client of its own, bound to exactly the addresses that passed, with no
// proxy, no automatic redirects and a 15 s limit. At most 6 MiB are read;
// only PNG, JPEG, GIF, WebP and BMP bytes are accepted, whatever the server
// says the type is. The Referer is the origin of the note's first web
// address followed by "/", never the address itself (it may carry a token).
// Nothing is cached or written to disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/outside_address.h"

namespace quillora::path_policy {
class PathPolicy;
}

namespace quillora::exports::export_image_fetch {

inline constexpr std::size_t kMaxSourceBytes = 8192;
inline constexpr std::size_t kMaxImageBytes = 6'291'456;
inline constexpr int kMaxRequests = 5;
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Linux; Android; Quillora) AppleWebKit/537.36 Chrome/126 Mobile Safari/537.36";

using outside_address::ResolveFailure;
// Numeric address texts of a host and port.
using Resolver = std::function<std::expected<std::vector<std::string>, ResolveFailure>(
    const std::string& host, std::uint16_t port, std::chrono::milliseconds wait)>;

struct FetchSettings {
  Resolver resolve;                                        // default: outside_address::resolve
  std::function<bool(const std::string& ip)> allow_ip;     // default: outside_address::is_public
  std::vector<std::uint16_t> ports{80, 443};
  std::chrono::milliseconds resolve_wait{8000};
  std::chrono::milliseconds request_timeout{15000};
};
FetchSettings default_settings();

// The image type of the leading bytes, or the error text.
std::expected<std::string, std::string> sniff_export_image_mime(std::string_view bytes);

// The fetch for a note whose text is `text`; throws Error with the user text.
std::string fetch_note_image(const std::string& text, const std::string& source, const FetchSettings& settings,
                             std::stop_token stop = {});

}  // namespace quillora::exports::export_image_fetch
