/*
 * Encodes and decodes both Base64 alphabets through one pair of functions that take the alphabet
 * and the padding rule as arguments. The public functions only choose those two, so a change to
 * the shared pair affects both variants.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace quillora::base64 {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_with(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 1 byte reserves 4 characters, 4 bytes reserve 8. Without
  // padding this is slightly more than needed.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                            static_cast<unsigned char>(bytes[i + 1]) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and two leftover bytes give three; the missing low bits
  // are zero.
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (rest == 2) out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<std::string> decode_with(std::string_view text, std::string_view alphabet,
                                       bool pad) {
  // Maps each byte value to its 6-bit value, with -1 for bytes outside the alphabet. The unsigned
  // cast keeps bytes above 127 from becoming negative indexes.
  std::array<int, 256> value{};
  value.fill(-1);
  for (std::size_t k = 0; k < alphabet.size(); ++k) {
    value[static_cast<unsigned char>(alphabet[k])] = static_cast<int>(k);
  }
  std::size_t data_len = text.size();
  // At most two pad characters are stripped; a further "=" stays in the data and is rejected
  // there, as it is not in the alphabet.
  if (pad) {
    if (text.size() % 4 != 0) return std::nullopt;
    while (data_len > 0 && text.size() - data_len < 2 && text[data_len - 1] == '=') --data_len;
  }
  const std::size_t rest = data_len % 4;
  // A single leftover character carries 6 bits, too few for a byte.
  if (rest == 1) return std::nullopt;
  // The pad must complete the group exactly: "Zg==" has 2 data characters and needs 2 pads.
  if (pad && text.size() - data_len != (rest == 0 ? 0 : 4 - rest)) return std::nullopt;

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const int v = value[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    // At most 12 bits are pending here, so the 24-bit mask drops only bits already written out.
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  // Leftover bits must be zero. "Zg==" leaves four zero bits and gives "f"; "Zh==" leaves 0001 and
  // is rejected.
  if (bits > 0 && (acc & ((1U << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, kStandard, true); }

std::optional<std::string> decode(std::string_view text) {
  return decode_with(text, kStandard, true);
}

std::string encode_url(std::string_view bytes, bool pad) { return encode_with(bytes, kUrl, pad); }

std::optional<std::string> decode_url(std::string_view text, bool pad) {
  return decode_with(text, kUrl, pad);
}

}  // namespace quillora::base64
