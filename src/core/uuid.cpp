/*
 * Makes random UUIDs and converts between UUID text and 16 raw bytes. random_hex and new_v4 both
 * fill their buffers through random_bytes, and to_hyphenated cuts the output of simple_hex into
 * groups. No state is kept between calls.
 */
#include "core/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "core/error.h"
#include "core/hash.h"
#include "core/text.h"

namespace quillora::uuid {
// Straight from the kernel: a program that only needs a UUID does not load
// the crypto library for it.
void random_bytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      // A signal can interrupt the call before it delivers anything; that is no failure, so it is
      // tried again.
      if (errno == EINTR) continue;
      throw Error("random source failed");
    }
    // One call may deliver fewer bytes than asked for, so the loop goes on behind those received.
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  random_bytes(buffer.data(), bytes);
  return hash::to_hex(buffer.data(), bytes);
}

std::string new_v4() {
  Bytes b{};
  random_bytes(b.data(), b.size());
  // The high four bits become 4 and the low four stay random: 0xAB turns into 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // Only the top two bits are fixed, so 0xFF turns into 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return to_hyphenated(b);
}

std::optional<Bytes> parse(std::string_view text) {
  std::string_view body = text;
  bool hyphens = false;
  if (body.size() >= 9 && text::ascii_iequals(body.substr(0, 9), "urn:uuid:")) {
    body.remove_prefix(9);
    hyphens = true;
  } else if (!body.empty() && body.front() == '{') {
    if (body.size() < 2 || body.back() != '}') return std::nullopt;
    body = body.substr(1, body.size() - 2);
    hyphens = true;
  } else if (body.size() == 36) {
    hyphens = true;
  }
  if (hyphens) {
    if (body.size() != 36) return std::nullopt;
    for (std::size_t pos : {8U, 13U, 18U, 23U}) {
      if (body[pos] != '-') return std::nullopt;
    }
  } else if (body.size() != 32) {
    return std::nullopt;
  }
  Bytes out{};
  std::size_t k = 0;
  // Holds the first digit of a pair, or -1 between pairs. The length checks above leave exactly 32
  // digits, so k cannot run past the 16 bytes.
  int high = -1;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
    const int v = text::hex_digit_value(body[i]);
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      out[k++] = static_cast<unsigned char>(high << 4 | v);
      high = -1;
    }
  }
  return out;
}

std::string simple_hex(const Bytes& bytes) { return hash::to_hex(bytes.data(), bytes.size()); }

std::string to_hyphenated(const Bytes& bytes) {
  const std::string hex = simple_hex(bytes);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

}  // namespace quillora::uuid
