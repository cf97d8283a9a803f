/*
 * Resolves the host of each hop it is asked about and refuses it when one address is internal. The
 * constructor judges the user's own address first; if that has an internal address, check lets
 * later hops through without resolving them. The guard keeps a pointer to the settings, so they
 * must outlive it.
 */
#include "clip/address_policy.h"

#include <chrono>
#include <vector>

#include "core/outside_address.h"

namespace quillora::clip {
namespace {

constexpr std::chrono::seconds kResolveWait{8};

std::vector<std::string> addresses_of(const url::Url& u) {
  return outside_address::resolve(outside_address::bare_host(u), u.port_or_default().value_or(0), kResolveWait)
      .value_or(std::vector<std::string>{});
}

}  // namespace

AddressGuard::AddressGuard(const url::Url& user_address, const ClipSettings& settings) : settings_(&settings) {
  const auto ips = addresses_of(user_address);
  const unsigned port = user_address.port_or_default().value_or(0);
  for (const auto& ip : ips) allow_internal_ = allow_internal_ || internal(ip, port);
}

bool AddressGuard::internal(const std::string& ip, unsigned port) const {
  // A rule supplied in the settings replaces the public-address test entirely instead of adding to
  // it.
  if (settings_->is_internal_address) return settings_->is_internal_address(ip, port);
  return !outside_address::is_public(ip);
}

std::optional<std::string> AddressGuard::check(const url::Url& hop) const {
  if (allow_internal_) return std::nullopt;
  const unsigned port = hop.port_or_default().value_or(0);
  for (const auto& ip : addresses_of(hop)) {
    if (internal(ip, port)) return "address not allowed: " + ip;
  }
  return std::nullopt;  // an unresolvable host fails in the request itself
}

}  // namespace quillora::clip
