#include "clip/address_policy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "core/text.h"

namespace quillora::clip {
namespace {

bool internal_v4(std::uint32_t a) {
  const auto in = [a](std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  };
  return in(0x00000000, 8) ||   // unspecified / "this network"
         in(0x7F000000, 8) ||   // loopback
         in(0x0A000000, 8) ||   // private
         in(0xAC100000, 12) ||  // private
         in(0xC0A80000, 16) ||  // private
         in(0xA9FE0000, 16) ||  // link-local (cloud metadata)
         in(0x64400000, 10) ||  // shared address space
         in(0xE0000000, 4) ||   // multicast
         a == 0xFFFFFFFF;       // broadcast
}

bool internal_v6(const std::array<std::uint8_t, 16>& b) {
  static constexpr std::array<std::uint8_t, 10> kZero{};
  if (std::memcmp(b.data(), kZero.data(), 10) == 0 && b[10] == 0xFF && b[11] == 0xFF) {
    return internal_v4(std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 | std::uint32_t{b[14]} << 8 | b[15]);
  }
  bool all_zero_but_last = true;
  for (int i = 0; i < 15; ++i) all_zero_but_last = all_zero_but_last && b[i] == 0;
  if (all_zero_but_last && (b[15] == 0 || b[15] == 1)) return true;  // unspecified, loopback
  if ((b[0] & 0xFE) == 0xFC) return true;                           // unique-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;           // link-local
  if (b[0] == 0xFF) return true;                                    // multicast
  return false;
}

std::string bare_host(const url::Url& u) {
  std::string h = u.host.value_or("");
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

}  // namespace

bool is_internal_ip(const std::string& ip) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return internal_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &v6, 16);
    return internal_v6(b);
  }
  return true;  // not an address at all: never trusted
}

ResolvedHost resolve_host(const url::Url& address) {
  ResolvedHost out;
  const std::string host = text::ascii_lower(bare_host(address));
  if (host.empty()) {
    out.error = "empty host";
    return out;
  }
  if (host == "localhost" || host.ends_with(".localhost")) {
    out.ips = {"127.0.0.1", "::1"};
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    out.error = gai_strerror(rc);
    return out;
  }
  for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = p->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    if ((p->ai_family == AF_INET || p->ai_family == AF_INET6) && inet_ntop(p->ai_family, src, buf, sizeof buf)) {
      out.ips.emplace_back(buf);
    }
  }
  freeaddrinfo(list);
  if (out.ips.empty()) out.error = "no address";
  return out;
}

AddressGuard::AddressGuard(const url::Url& user_address, const ClipSettings& settings) : settings_(&settings) {
  const auto resolved = resolve_host(user_address);
  const unsigned port = user_address.port_or_default().value_or(0);
  for (const auto& ip : resolved.ips) allow_internal_ = allow_internal_ || internal(ip, port);
}

bool AddressGuard::internal(const std::string& ip, unsigned port) const {
  if (settings_->is_internal_address) return settings_->is_internal_address(ip, port);
  return is_internal_ip(ip);
}

std::optional<std::string> AddressGuard::check(const url::Url& hop) const {
  if (allow_internal_) return std::nullopt;
  const auto resolved = resolve_host(hop);
  const unsigned port = hop.port_or_default().value_or(0);
  for (const auto& ip : resolved.ips) {
    if (internal(ip, port)) return "address not allowed: " + ip;
  }
  return std::nullopt;  // an unresolvable host fails in the request itself
}

}  // namespace quillora::clip
