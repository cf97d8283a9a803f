// Which network addresses a fetch that outside text aimed (a clipped page,
// an image a note names) may reach, and the one resolver such fetches use.
//
// is_public refuses this machine, its networks and addresses with no single
// public host behind them. IPv4: 0/8, 10/8, 100.64/10, 127/8, 169.254/16
// (cloud metadata), 172.16/12, 192.0.2/24, 192.168/16, 198.51.100/24,
// 203.0.113/24 and 224/3 (multicast, reserved, broadcast). IPv6: everything
// outside 2000::/3 (unspecified, loopback, unique-local, link-local,
// multicast, NAT64, IPv4-compatible), 2001:db8::/32, and 2002::/16 (6to4)
// whose embedded IPv4 address is refused; an IPv4-mapped address is judged
// by its IPv4 address. Text that is no address is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/url.h"

namespace quillora::outside_address {

bool is_public(const std::string& ip);

// The host of an address as a resolver takes it: an IPv6 literal without
// its brackets; empty when there is none.
std::string bare_host(const url::Url& address);

enum class ResolveFailure { TimedOut, Failed };

// The numeric address texts of `host` (a name or a literal, brackets
// removed), each once, waiting at most `wait`. "localhost" and names under
// ".localhost" are the loopback, as the HTTP client resolves them. The
// look-up runs on a detached thread: one still running at the limit is left
// to finish and free itself, and no caller waits for it.
std::expected<std::vector<std::string>, ResolveFailure> resolve(const std::string& host, std::uint16_t port,
                                                                std::chrono::milliseconds wait);

}  // namespace quillora::outside_address
