/*
 * Text helpers for requests and replies that send nothing and keep no state: encoding query
 * values, strict number reading, choosing the blocks to upload and checking a resumed range.
 * read_unsigned serves the last two, so both refuse malformed numbers in the same way.
 */
#include "sync/baidu/query.h"

#include <fmt/core.h>

#include <limits>

#include "core/hash.h"

namespace quillora::sync::baidu {

// Works byte by byte, so a UTF-8 character becomes several escapes. A space gives "%20", not "+",
// and "/" gives "%2F".
std::string baidu_query_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Without the cast a byte above 0x7f could be negative and index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string md5_hex(std::string_view block) { return hash::md5_hex(block); }

std::optional<std::uint64_t> read_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value never wraps: 18446744073709551615 is accepted, and a
    // final 6 instead of 5 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Keeps the order and any repeats of the reply: [0, "2", 9] with n = 3 gives 0 and 2. A missing or
// empty list, or one without a usable index, means all n blocks, not none.
std::vector<std::uint64_t> parts_to_upload(const std::optional<Json>& block_list, std::uint64_t n) {
  std::vector<std::uint64_t> taken;
  if (block_list && block_list->is_array()) {
    for (const Json& item : *block_list) {
      std::optional<std::uint64_t> index;
      if (item.is_number_unsigned()) index = item.get<std::uint64_t>();
      if (item.is_string()) index = read_unsigned(item.get_ref<const std::string&>());
      if (index && *index < n) taken.push_back(*index);
    }
  }
  if (!taken.empty()) return taken;
  std::vector<std::uint64_t> all;
  all.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) all.push_back(i);
  return all;
}

bool content_range_matches(const std::optional<std::string>& value, std::uint64_t first, std::uint64_t total) {
  if (!value) return false;
  std::string_view rest = *value;
  if (!rest.starts_with("bytes ")) return false;
  rest.remove_prefix(6);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view range = rest.substr(0, slash);
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return false;
  const auto from = read_unsigned(range.substr(0, dash));
  const auto last = read_unsigned(range.substr(dash + 1));
  const auto whole = read_unsigned(rest.substr(slash + 1));
  if (!from || !last || !whole) return false;
  // For first 100 and total 200, "bytes 100-199/200" passes, and so does "bytes 100-149/200",
  // since fetch_link asks for the rest later. An unknown total, "*", has already failed as a
  // number.
  return *from == first && *from <= *last && *last < *whole && *whole == total;
}

std::optional<std::string> create_dir_error(std::string_view path, const std::optional<std::string>& message) {
  if (!message) return std::nullopt;
  return fmt::format("创建百度目录 {}: {}", path, *message);
}

}  // namespace quillora::sync::baidu
