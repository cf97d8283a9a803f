/*
 * Judges numeric addresses by their bytes and turns host names into such addresses within a time
 * limit. resolve hands the look-up to a detached thread and waits on state they share, so a slow
 * resolver cannot hold the caller longer than asked. Its answer is not filtered: a caller that
 * wants public addresses must test each with is_public.
 */
#include "core/outside_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/text.h"

namespace quillora::outside_address {
namespace {

bool v4_public(const unsigned char* a) {
  const std::uint32_t addr =
      (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
  const auto in = [addr](std::uint32_t net, int bits) { return (addr & (~std::uint32_t{0} << (32 - bits))) == net; };
  return !(in(0x00000000, 8) ||   // "this network"
           in(0x0A000000, 8) ||   // private
           in(0x64400000, 10) ||  // shared address space
           in(0x7F000000, 8) ||   // loopback
           in(0xA9FE0000, 16) ||  // link-local, cloud metadata
           in(0xAC100000, 12) ||  // private
           in(0xC0000200, 24) ||  // documentation
           in(0xC0A80000, 16) ||  // private
           in(0xC6336400, 24) ||  // documentation
           in(0xCB007100, 24) ||  // documentation
           in(0xE0000000, 3));    // multicast, reserved, broadcast
}

bool v6_public(const unsigned char* a) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Must come before the 2000::/3 test, which would refuse every mapped address, public ones
  // included.
  if (std::memcmp(a, kMapped, 12) == 0) return v4_public(a + 12);
  // The top three bits must be 001, so the first byte lies between 0x20 and 0x3F.
  if ((a[0] & 0xE0) != 0x20) return false;                                     // only global unicast 2000::/3
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8) return false;  // documentation
  if (a[0] == 0x20 && a[1] == 0x02) return v4_public(a + 2);                  // 6to4 carries an IPv4 address
  return true;
}

// One look-up, shared by the caller and the thread that runs it; the thread
// holds it until the look-up ends, however long after the caller gave up.
struct Lookup {
  // Guards the fields below, which the look-up thread writes and the caller reads.
  std::mutex mutex;
  std::condition_variable finished;
  // Tells a finished look-up from a spurious wake-up.
  bool done = false;
  int error = 0;
  std::vector<std::string> ips;
};

std::vector<std::string> address_texts(const addrinfo* list) {
  std::vector<std::string> ips;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = ai->ai_family == AF_INET
                           ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr)
                           : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    // The family is checked before addr is read, since the cast above treats whatever is not IPv4
    // as IPv6.
    if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) && inet_ntop(ai->ai_family, addr, text, sizeof text))
      if (std::find(ips.begin(), ips.end(), text) == ips.end()) ips.emplace_back(text);
  }
  return ips;
}

}  // namespace

bool is_public(const std::string& ip) {
  unsigned char bytes[16];
  // inet_pton wants all four decimal parts, so a short form such as "127.1" is no address here and
  // is refused.
  if (inet_pton(AF_INET, ip.c_str(), bytes) == 1) return v4_public(bytes);
  if (inet_pton(AF_INET6, ip.c_str(), bytes) == 1) return v6_public(bytes);
  return false;
}

std::string bare_host(const url::Url& address) {
  std::string host = address.host.value_or("");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

std::expected<std::vector<std::string>, ResolveFailure> resolve(const std::string& host, std::uint16_t port,
                                                                std::chrono::milliseconds wait) {
  const std::string lower = text::ascii_lower(host);
  if (lower.empty()) return std::unexpected(ResolveFailure::Failed);
  // Answered without a look-up, so the resolver's configuration cannot change it; is_public
  // refuses both addresses.
  if (lower == "localhost" || lower.ends_with(".localhost")) return std::vector<std::string>{"127.0.0.1", "::1"};
  auto lookup = std::make_shared<Lookup>();
  // A thread of our own rather than the C library's asynchronous look-up,
  // whose helper threads the race detector of the test builds cannot follow.
  try {
    // The captures are copies because the thread may outlive this call and its arguments.
    std::thread([lookup, host, service = std::to_string(port)] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      // One socket type keeps getaddrinfo from listing an address once per type.
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* list = nullptr;
      const int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
      std::vector<std::string> ips;
      if (error == 0) {
        ips = address_texts(list);
        freeaddrinfo(list);
      }
      // Taken only after the look-up is over; held during it, the lock would keep the caller from
      // returning at its limit.
      const std::lock_guard lock(lookup->mutex);
      lookup->error = error;
      lookup->ips = std::move(ips);
      lookup->done = true;
      lookup->finished.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // std::thread throws when the system cannot start another thread; that counts as a failed
    // look-up.
    return std::unexpected(ResolveFailure::Failed);
  }
  std::unique_lock lock(lookup->mutex);
  // The predicate is tested before waiting, so a look-up that finished before this line is not
  // missed.
  if (!lookup->finished.wait_for(lock, wait, [&] { return lookup->done; }))
    return std::unexpected(ResolveFailure::TimedOut);
  if (lookup->error != 0) return std::unexpected(ResolveFailure::Failed);
  return std::move(lookup->ips);
}

}  // namespace quillora::outside_address
