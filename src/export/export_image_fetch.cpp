/*
 * Turns a web image named in a note into a data: URL, following redirects by hand.
 * fetch_note_image matches the source against the note's text, takes the Referer from that text
 * once, then loops: checked_addresses resolves and vets the current host, and fetch_hop connects
 * to just those addresses and returns either a body or the next address. The order matters, as
 * each hop may name another host. The first body ends the loop, and its leading bytes decide the
 * type. Failures found here leave as Error with one of the texts below, while a requested cancel
 * passes on as the HttpError.
 */
#include "export/export_image_fetch.h"

#include <array>

#include "access/path_policy.h"
#include "core/base64.h"
#include "core/error.h"
#include "core/http.h"
#include "core/regex.h"
#include "core/url.h"

namespace quillora::exports::export_image_fetch {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotInNote = "图片地址不属于当前笔记";
constexpr std::string_view kBadAddress = "图片地址无效";
constexpr std::string_view kTooManyRedirects = "图片服务器跳转次数过多";
constexpr std::string_view kUnsupported = "不支持的图片地址";
constexpr std::string_view kNoHost = "图片地址没有域名";
constexpr std::string_view kResolveTimedOut = "图片域名解析超时";
constexpr std::string_view kResolveFailed = "图片域名解析失败";
constexpr std::string_view kPrivateAddress = "不能从本地或内网地址读取导出图片";
constexpr std::string_view kDownloadFailed = "图片下载失败，请检查网络后重试";
constexpr std::string_view kBadRedirect = "图片跳转地址无效";
constexpr std::string_view kHttpStatus = "图片服务器返回 HTTP ";
constexpr std::string_view kTooLarge = "单张网络图片超过 6 MB";
constexpr std::string_view kInterrupted = "图片下载中断";
constexpr std::string_view kNotAnImage = "原地址没有返回可识别的图片";

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

// The origin of the note's first web address, followed by "/".
std::optional<std::string> referer_for(std::string_view note) {
  static const regex::Regex address(R"(https?://[^\s<>"']+)");
  const auto match = address.find(note);
  // Only the first match counts: if it does not parse, no Referer is sent and later addresses are
  // not tried.
  if (!match) return std::nullopt;
  const auto parsed = url::parse(match->str());
  if (!parsed) return std::nullopt;
  const std::string origin = parsed->origin();
  if (origin == "null") return std::nullopt;
  return origin + "/";
}

// Tries three spellings: the source as given, with "&" written as "&amp;" as in HTML, and, for
// https, without the scheme. substr(6) cuts "https:" and leaves the part from "//" on.
bool belongs_to_note(std::string_view note, std::string_view source) {
  if (source.size() > kMaxSourceBytes) return false;
  if (note.find(source) != std::string_view::npos) return true;
  std::string escaped;
  for (char c : source) escaped += c == '&' ? std::string("&amp;") : std::string(1, c);
  if (note.find(escaped) != std::string_view::npos) return true;
  return source.starts_with("https:") && note.find(source.substr(6)) != std::string_view::npos;
}

// Passes tab and printable ASCII only. Bytes from 0x80 up fail whether char is signed (below 0x20)
// or unsigned (above 0x7E).
bool usable_location(std::string_view value) {
  for (char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

// One request; the body, or the next address on a redirect.
struct HopResult {
  std::string body;
  std::optional<url::Url> next;
};

HopResult fetch_hop(const url::Url& address, const std::vector<std::string>& ips,
                    const std::optional<std::string>& referer, const FetchSettings& settings, std::stop_token stop) {
  http::Client client({.max_connections = 1});
  http::Request request;
  request.url = address.href();
  // An automatic redirect would reach a host that checked_addresses has not seen, so the 3xx
  // answer must come back to the caller's loop.
  request.follow_redirects = false;
  request.redirects = http::RedirectPolicy::kNone;
  request.timeout = settings.request_timeout;
  request.no_proxy = true;
  request.pinned_addresses = ips;
  request.allow_address = [allowed = ips](const std::string& ip, unsigned) {
    return std::find(allowed.begin(), allowed.end(), ip) != allowed.end();
  };
  request.headers.emplace_back("User-Agent", std::string(kUserAgent));
  if (referer) request.headers.emplace_back("Referer", *referer);
  request.cancel = stop;
  bool head_seen = false;
  bool too_large = false;
  bool redirect = false;
  std::string body;
  request.on_head = [&](const http::Response& head) {
    head_seen = true;
    if (head.status >= 300 && head.status <= 399) {
      // Redirects and error statuses go on, so that the status is judged after send; on_chunk
      // drops their bodies, which thus do not count towards the size limit.
      redirect = true;
      return true;
    }
    if (!head.ok()) return true;
    if (const auto length = head.header("Content-Length")) {
      try {
        if (std::stoull(*length) > kMaxImageBytes) {
          too_large = true;
          return false;
        }
      } catch (const std::exception&) {
      }
    }
    return true;
  };
  request.on_chunk = [&](const http::Response& head, std::string_view chunk) {
    if (redirect || !head.ok()) return true;
    return http::append_capped(body, chunk, kMaxImageBytes, too_large);
  };
  http::Response response;
  try {
    response = client.send(request);
  } catch (const http::HttpError& e) {
    // Asked first, so that a body stopped for its size is not reported as an interrupted download.
    if (too_large) fail(kTooLarge);
    // Only a cancel the caller requested is rethrown; other errors get a fixed text, chosen by
    // whether the response head had arrived.
    if (e.kind() == http::ErrorKind::kCancelled && stop.stop_requested()) throw;
    fail(head_seen ? kInterrupted : kDownloadFailed);
  }
  if (response.status >= 300 && response.status <= 399) {
    const auto location = response.header("Location");
    if (!location || !usable_location(*location)) fail(kBadRedirect);
    auto next = url::join(address.href(), *location);
    if (!next) fail(kBadRedirect);
    return {{}, std::move(*next)};
  }
  if (!response.ok()) fail(std::string(kHttpStatus) + std::to_string(response.status));
  return {std::move(body), std::nullopt};
}

// The addresses of a hop that passed every check.
std::vector<std::string> checked_addresses(const url::Url& address, const FetchSettings& settings) {
  if (address.scheme != "http" && address.scheme != "https") fail(kUnsupported);
  if (address.has_credentials()) fail(kUnsupported);
  const auto port = address.port_or_default();
  if (!port || std::find(settings.ports.begin(), settings.ports.end(), *port) == settings.ports.end())
    fail(kUnsupported);
  if (!address.host || address.host->empty()) fail(kNoHost);
  const std::string host = outside_address::bare_host(address);
  auto ips = settings.resolve(host, *port, settings.resolve_wait);
  if (!ips) fail(ips.error() == ResolveFailure::TimedOut ? kResolveTimedOut : kResolveFailed);
  // An empty list would pass the loop below without one check. In that loop a single refused
  // address fails the whole hop; it is not just left out.
  if (ips->empty()) fail(kPrivateAddress);
  for (const auto& ip : *ips)
    if (!settings.allow_ip(ip)) fail(kPrivateAddress);
  return std::move(*ips);
}

}  // namespace

std::expected<std::string, std::string> sniff_export_image_mime(std::string_view b) {
  // None of these signatures holds a zero byte, so the literals compare at full length. For WebP,
  // bytes 4 to 7 carry the RIFF size and are skipped.
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.starts_with("BM")) return "image/bmp";
  return std::unexpected(std::string(kNotAnImage));
}

// Ports and time limits come from the member defaults. The two functions have none, and calling an
// empty std::function throws std::bad_function_call.
FetchSettings default_settings() {
  FetchSettings settings;
  settings.resolve = outside_address::resolve;
  settings.allow_ip = outside_address::is_public;
  return settings;
}

std::string fetch_note_image(const std::string& text, const std::string& source, const FetchSettings& settings,
                             std::stop_token stop) {
  if (!belongs_to_note(text, source)) fail(kNotInNote);
  const auto referer = referer_for(text);
  auto parsed = url::parse(source);
  if (!parsed) fail(kBadAddress);
  std::optional<url::Url> current = std::move(*parsed);
  std::string body;
  for (int requests = 0;; ++requests) {
    // Requests 0 to 4 are sent. If the fifth answer is a redirect too, the next pass stops here
    // before resolving its host, so four redirects can be followed.
    if (requests == kMaxRequests) fail(kTooManyRedirects);
    const std::vector<std::string> ips = checked_addresses(*current, settings);
    HopResult hop = fetch_hop(*current, ips, referer, settings, stop);
    if (!hop.next) {
      body = std::move(hop.body);
      break;
    }
    current = std::move(hop.next);
  }
  const auto type = sniff_export_image_mime(body);
  if (!type) throw Error(type.error());
  return "data:" + *type + ";base64," + base64::encode(body);
}

}  // namespace quillora::exports::export_image_fetch
