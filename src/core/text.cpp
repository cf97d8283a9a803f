/*
 * Decodes, measures, cuts, converts and case-maps UTF-8 text. next_code_point is the shared
 * decoder: counting, trimming, cutting and conversion to UTF-32 step through a string with it,
 * while append_utf8 is the matching encoder behind lossy_utf8 and to_utf8. The U8_NEXT macro is
 * expanded in place, so ICU's functions are reached through icu_library only to case-map text
 * beyond ASCII and caseless characters and to classify non-ASCII characters.
 */
#include "core/text.h"

#include "core/icu_library.h"
#include "core/utf8_walk.h"

#include <unicode/utf8.h>

#include <memory>
#include <stdexcept>

namespace quillora::text {

// Needs i < s.size(), because U8_NEXT reads a byte before it checks the length. It moves i past
// one code point or one ill-formed sequence, so a caller's loop makes progress on bad input too.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<std::int32_t>(s.size());
  auto pos = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(p, pos, length, c);
  i = static_cast<std::size_t>(pos);
  return c < 0 ? kReplacementChar : static_cast<char32_t>(c);
}

namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  // The range picks one to four bytes: the lead byte carries the high bits and each following byte
  // six more. U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Blocks whose every character has no other case: general punctuation, the
// CJK punctuation, kana, bopomofo, Hangul syllables, the ideographs and the
// full-width forms other than the Latin letters.
bool is_caseless(char32_t c) {
  return (c >= 0x2000 && c <= 0x206F) || (c >= 0x3000 && c <= 0x312F) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xFF01 && c <= 0xFF20) ||
         (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3134A);
}

// Valid UTF-8 of ASCII and caseless characters only.
bool maps_as_ascii(std::string_view s) {
  // ASCII bytes skip the decoder. The first invalid sequence or character outside the caseless
  // blocks ends the scan, so a single é already sends map_case to ICU.
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    auto pos = static_cast<std::int32_t>(i);
    UChar32 c = 0;
    U8_NEXT(p, pos, static_cast<std::int32_t>(s.size()), c);
    if (c < 0 || !is_caseless(static_cast<char32_t>(c))) return false;
    i = static_cast<std::size_t>(pos);
  }
  return true;
}

using CaseMapFn = std::int32_t (*)(const UCaseMap*, char*, std::int32_t, const char*, std::int32_t,
                                   UErrorCode*);

// Text of ASCII and caseless characters maps by ASCII rules, as ICU's root
// locale maps it, without loading ICU.
std::string map_case(std::string_view input, bool lower) {
  if (maps_as_ascii(input)) {
    std::string out(input);
    // Bytes of multi-byte characters are 0x80 or above and so fall outside both letter ranges.
    for (char& ch : out) {
      if (lower && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if (!lower && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    return out;
  }
  const auto& icu = icu_library::icu();
  const CaseMapFn fn = lower ? icu.casemap_to_lower : icu.casemap_to_upper;
  // ICU gets repaired text, so invalid sequences come out as U+FFFD.
  const std::string valid = lossy_utf8(input);
  const auto close = icu.casemap_close;
  const auto closer = [close](UCaseMap* m) { close(m); };
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(closer)> map(icu.casemap_open("", 0, &status), closer);
  if (U_FAILURE(status)) throw std::runtime_error("ICU case map unavailable");
  // The 16 spare bytes are a guess at growth. When they are too few, ICU reports the full length
  // in n, and the second attempt has exactly that room.
  std::string out(valid.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions return at once when handed a failed status, so it is cleared for each attempt.
    status = U_ZERO_ERROR;
    const std::int32_t n = fn(map.get(), out.data(), static_cast<std::int32_t>(out.size()),
                              valid.data(), static_cast<std::int32_t>(valid.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) throw std::runtime_error("ICU case mapping failed");
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  throw std::runtime_error("ICU case mapping failed");
}

}  // namespace

std::string to_lower_full(std::string_view utf8) { return map_case(utf8, true); }
std::string to_upper_full(std::string_view utf8) { return map_case(utf8, false); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Also keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unicode's White_Space property: a fixed list since Unicode 6.3.
bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  // Reached for non-ASCII only, so ASCII characters are classified without ICU.
  const auto& icu = icu_library::icu();
  const auto cp = static_cast<UChar32>(c);
  if (icu.has_binary_property(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = icu.char_type(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// One pass records where the first non-space character starts and where the last one ends. For two
// spaces, "a b" and a space, begin is 2 and end is 5. Invalid bytes decode to U+FFFD, count as
// text and are copied unrepaired.
std::string trim_white_space(std::string_view utf8) {
  std::size_t i = 0;
  // begin at the size and end at 0 mean nothing was found; an empty or all-space text keeps them
  // and yields an empty string.
  std::size_t begin = utf8.size();
  std::size_t end = 0;
  while (i < utf8.size()) {
    const std::size_t start = i;
    const char32_t c = next_code_point(utf8, i);
    if (!is_white_space(c)) {
      if (begin == utf8.size()) begin = start;
      end = i;
    }
  }
  if (begin >= end) return {};
  return std::string(utf8.substr(begin, end - begin));
}

std::size_t code_point_count(std::string_view utf8) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < utf8.size(); ++count) next_code_point(utf8, i);
  return count;
}

std::size_t lowered_code_point_count(std::string_view utf8) {
  if (!is_valid_utf8(utf8)) return code_point_count(to_lower_full(utf8));
  std::size_t count = 0;
  for (std::size_t i = 0; i < utf8.size(); ++count) {
    // U+0130 counts twice: once here and once in the loop header.
    if (next_code_point(utf8, i) == 0x130) ++count;
  }
  return count;
}

// The result is a view into the argument's bytes. "aé" is 3 bytes, so with a limit of 2 the second
// step reaches 3 and the cut stays at 1, leaving "a".
std::string_view truncate_bytes(std::string_view utf8, std::size_t max_bytes) {
  if (utf8.size() <= max_bytes) return utf8;
  std::size_t i = 0;
  std::size_t cut = 0;
  while (i < utf8.size()) {
    next_code_point(utf8, i);
    if (i > max_bytes) break;
    cut = i;
  }
  return utf8.substr(0, cut);
}

std::string first_chars(std::string_view utf8, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < utf8.size(); ++k) next_code_point(utf8, i);
  // Only the kept prefix is repaired, so the result may have more bytes than the prefix had.
  return lossy_utf8(utf8.substr(0, i));
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t pos = 0;
  while (pos < length) {
    UChar32 c = 0;
    U8_NEXT(p, pos, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A single bad byte grows to the three bytes of U+FFFD, hence the margin; the string still grows
  // if that is exceeded.
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) append_utf8(out, next_code_point(bytes, i));
  return out;
}

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  // One code point takes at least one byte, so this is enough room.
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) out.push_back(next_code_point(utf8, i));
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::string to_utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

std::string escape_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Each source byte is looked at once and the output is not rescanned, so the ampersand of a
  // reference already in the text is escaped again.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace quillora::text
