/*
 * Splits a link's query into pairs before decoding names and values, so an escaped "&" or "="
 * stays part of its text.
 */
#include "cli/link_query.h"

#include "core/text.h"

namespace quillora::cli {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string decode_query_component(std::string_view component) {
  std::string bytes;
  bytes.reserve(component.size());
  for (std::size_t i = 0; i < component.size(); ++i) {
    char c = component[i];
    // Needs two characters after the "%": a trailing "%4" is kept as written, while "a%2Bb+c"
    // becomes "a+b c".
    if (c == '%' && i + 2 < component.size()) {
      int hi = hex_value(component[i + 1]);
      int lo = hex_value(component[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(c == '+' ? ' ' : c);
  }
  // UTF-8 is checked after all escapes are joined, since one character may span several, as in
  // "%C3%A9".
  return text::lossy_utf8(bytes);
}

LinkQuery parse_link_query(std::string_view query) {
  LinkQuery map;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view part = query.substr(start, amp - start);
    // Only the first "=" splits, so "q=a=b" gives "a=b".
    std::size_t eq = part.find('=');
    if (eq != std::string_view::npos) {
      map.insert_or_assign(decode_query_component(part.substr(0, eq)),
                           decode_query_component(part.substr(eq + 1)));
    }
    start = amp + 1;
  }
  return map;
}

}  // namespace quillora::cli
