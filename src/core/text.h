// Unicode text helpers over ICU, all on UTF-8 strings.
//
// Case mapping is the full, locale-independent Unicode mapping (one letter may
// become several). Functions that decode treat an invalid byte sequence as one
// U+FFFD per maximal ill-formed subpart, the same way lossy_utf8 replaces it,
// so counts, cuts and conversions agree with each other. Nothing here throws
// except on allocation failure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillora::text {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// Full Unicode lower/upper case ("İ" -> "i̇", "ẞ" -> "ß", "ß" -> "SS").
std::string to_lower_full(std::string_view utf8);
std::string to_upper_full(std::string_view utf8);

// ASCII letters only; every other byte is kept.
std::string ascii_lower(std::string_view s);
// Equal when they differ only in the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);
// The value of one hexadecimal digit of either case, or -1.
int hex_digit_value(char c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Unicode Alphabetic, or a number (general categories Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// Removes leading and trailing White_Space code points.
std::string trim_white_space(std::string_view utf8);

std::size_t code_point_count(std::string_view utf8);
// code_point_count(to_lower_full(utf8)), without ICU for valid UTF-8: full
// lower-casing keeps one code point for one, except U+0130, which becomes
// "i" and a combining dot above.
std::size_t lowered_code_point_count(std::string_view utf8);

// The longest prefix of at most max_bytes that ends on a code-point boundary.
std::string_view truncate_bytes(std::string_view utf8, std::size_t max_bytes);

// The first n code points.
std::string first_chars(std::string_view utf8, std::size_t n);

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD; valid input is returned unchanged.
std::string lossy_utf8(std::string_view bytes);

std::u32string to_u32(std::string_view utf8);
// Surrogates and values above U+10FFFF are written as U+FFFD.
std::string to_utf8(std::u32string_view s);
std::string to_utf8(char32_t c);

// Text made safe inside HTML elements and quoted attributes: & < > " ' become
// character references.
std::string escape_html(std::string_view s);

}  // namespace quillora::text
