#include "export/export_image_fetch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>
#include <thread>

#include "access/path_policy.h"
#include "core/base64.h"
#include "core/error.h"
#include "core/http.h"
#include "core/regex.h"
#include "core/url.h"

namespace quillora::commands::export_image_fetch {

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

bool v4_public(const unsigned char* a) {
  const auto in = [&](unsigned b0, unsigned b1, int prefix) {
    const std::uint32_t addr = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
    const std::uint32_t net = (std::uint32_t{b0} << 24) | (std::uint32_t{b1} << 16);
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (addr & mask) == (net & mask);
  };
  const auto in24 = [&](unsigned b0, unsigned b1, unsigned b2) { return a[0] == b0 && a[1] == b1 && a[2] == b2; };
  return !(a[0] == 0 || a[0] == 10 || in(100, 64, 10) || a[0] == 127 || in(169, 254, 16) || in(172, 16, 12) ||
           in24(192, 0, 2) || in(192, 168, 16) || in24(198, 51, 100) || in24(203, 0, 113) || a[0] >= 224);
}

bool v6_public(const unsigned char* a) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, kMapped, 12) == 0) return v4_public(a + 12);
  if ((a[0] & 0xE0) != 0x20) return false;  // only 2000::/3 (which excludes ::, ::1 and the rest)
  return !(a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8);
}

// The origin of the note's first web address, followed by "/".
std::optional<std::string> referer_for(std::string_view note) {
  static const regex::Regex address(R"(https?://[^\s<>"']+)");
  const auto match = address.find(note);
  if (!match) return std::nullopt;
  const auto parsed = url::parse(match->str());
  if (!parsed) return std::nullopt;
  const std::string origin = parsed->origin();
  if (origin == "null") return std::nullopt;
  return origin + "/";
}

bool belongs_to_note(std::string_view note, std::string_view source) {
  if (source.size() > kMaxSourceBytes) return false;
  if (note.find(source) != std::string_view::npos) return true;
  std::string escaped;
  for (char c : source) escaped += c == '&' ? std::string("&amp;") : std::string(1, c);
  if (note.find(escaped) != std::string_view::npos) return true;
  return source.starts_with("https:") && note.find(source.substr(6)) != std::string_view::npos;
}

bool usable_location(std::string_view value) {
  for (char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

std::string bare_host(const url::Url& address) {
  std::string host = *address.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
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
    if (too_large) fail(kTooLarge);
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
  const std::string host = bare_host(address);
  auto ips = settings.resolve(host, *port, settings.resolve_wait);
  if (!ips) fail(ips.error() == ResolveFailure::TimedOut ? kResolveTimedOut : kResolveFailed);
  if (ips->empty()) fail(kPrivateAddress);
  for (const auto& ip : *ips)
    if (!settings.allow_ip(ip)) fail(kPrivateAddress);
  return std::move(*ips);
}

}  // namespace

bool is_public_address(const std::string& ip) {
  unsigned char bytes[16];
  if (inet_pton(AF_INET, ip.c_str(), bytes) == 1) return v4_public(bytes);
  if (inet_pton(AF_INET6, ip.c_str(), bytes) == 1) return v6_public(bytes);
  return false;
}

std::expected<std::string, std::string> sniff_export_image_mime(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.starts_with("BM")) return "image/bmp";
  return std::unexpected(std::string(kNotAnImage));
}

std::expected<std::vector<std::string>, ResolveFailure> resolve_host(const std::string& host, std::uint16_t port,
                                                                     std::chrono::milliseconds wait) {
  // The request lives on the heap: a look-up that cannot be cancelled in
  // time is left to finish on a thread of its own, which then frees it.
  struct Lookup {
    std::string host;
    std::string service;
    addrinfo hints{};
    gaicb request{};
  };
  auto lookup = std::make_unique<Lookup>();
  lookup->host = host;
  lookup->service = std::to_string(port);
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_service = lookup->service.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[1] = {&lookup->request};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return std::unexpected(ResolveFailure::Failed);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int status = EAI_INPROGRESS;
  for (;;) {
    status = gai_error(&lookup->request);
    if (status != EAI_INPROGRESS) break;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const gaicb* const waiting[1] = {&lookup->request};
    gai_suspend(waiting, 1, &ts);
  }
  if (status == EAI_INPROGRESS) {
    if (gai_cancel(&lookup->request) != EAI_CANCELED) {
      std::thread([l = lookup.release()] {
        const gaicb* const waiting[1] = {&l->request};
        while (gai_error(&l->request) == EAI_INPROGRESS) gai_suspend(waiting, 1, nullptr);
        if (l->request.ar_result) freeaddrinfo(l->request.ar_result);
        delete l;
      }).detach();
    }
    return std::unexpected(ResolveFailure::TimedOut);
  }
  if (status != 0) return std::unexpected(ResolveFailure::Failed);
  std::vector<std::string> ips;
  for (addrinfo* ai = lookup->request.ar_result; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = ai->ai_family == AF_INET
                           ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) && inet_ntop(ai->ai_family, addr, text, sizeof text))
      if (std::find(ips.begin(), ips.end(), text) == ips.end()) ips.emplace_back(text);
  }
  freeaddrinfo(lookup->request.ar_result);
  return ips;
}

FetchSettings default_settings() {
  FetchSettings settings;
  settings.resolve = resolve_host;
  settings.allow_ip = is_public_address;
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

}  // namespace quillora::commands::export_image_fetch
