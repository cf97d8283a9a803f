#include "core/text.h"

#include <gtest/gtest.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

namespace text = quillora::text;

TEST(Text, FullCaseMappingHandlesSpecialLetters) {
  struct Case {
    std::string_view input, lower, upper;
  };
  const Case cases[] = {
      {"ABC xyz", "abc xyz", "ABC XYZ"},
      {"\u0130", "i\u0307", "\u0130"},           // dotted capital I grows a combining dot
      {"\u1E9E", "\u00DF", "\u1E9E"},            // capital sharp s
      {"\u00DF", "\u00DF", "SS"},                // sharp s upper-cases to two letters
      {"\uFB01", "\uFB01", "FI"},                // ligature
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2", "\u039F\u0394\u039F\u03A3"},  // final sigma
      {"\u00C0\u4E2D", "\u00E0\u4E2D", "\u00C0\u4E2D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::to_lower_full(c.input), c.lower) << c.input;
    EXPECT_EQ(text::to_upper_full(c.input), c.upper) << c.input;
  }
  EXPECT_EQ(text::to_lower_full("A\xFF"), "a\uFFFD");
  EXPECT_EQ(text::ascii_lower("\u00C0BC-Z"), "\u00C0bc-z");
}

TEST(Text, CharacterProperties) {
  struct Case {
    char32_t c;
    bool white, alnum;
  };
  const Case cases[] = {
      {U' ', true, false},      {U'\u0085', true, false}, {U'\u3000', true, false},
      {U'\u00A0', true, false}, {U'\u200B', false, false}, {U'a', false, true},
      {U'\u4E2D', false, true}, {U'\u0663', false, true},  {U'\u00BD', false, true},
      {U'\u2167', false, true}, {U'_', false, false},      {U'\U0001F600', false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::is_white_space(c.c), c.white) << static_cast<unsigned>(c.c);
    EXPECT_EQ(text::is_alphanumeric(c.c), c.alnum) << static_cast<unsigned>(c.c);
  }
}

// White space, ASCII letters and digits, and the case of ASCII text are
// decided without ICU; they must agree with it everywhere.
TEST(Text, RulesDecidedWithoutIcuAgreeWithIcu) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(text::is_white_space(c), u_isUWhiteSpace(static_cast<UChar32>(c)) != 0) << static_cast<unsigned>(c);
  }
  std::string ascii;
  for (char32_t c = 0; c < 0x80; ++c) {
    const auto cp = static_cast<UChar32>(c);
    const auto type = u_charType(cp);
    const bool alnum = u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                       type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    EXPECT_EQ(text::is_alphanumeric(c), alnum) << static_cast<unsigned>(c);
    ascii.push_back(static_cast<char>(c));
  }
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  ASSERT_TRUE(U_SUCCESS(status));
  for (const bool lower : {true, false}) {
    std::string icu(ascii.size(), '\0');
    status = U_ZERO_ERROR;
    const auto n = (lower ? ucasemap_utf8ToLower : ucasemap_utf8ToUpper)(
        map, icu.data(), static_cast<std::int32_t>(icu.size()), ascii.data(), static_cast<std::int32_t>(ascii.size()),
        &status);
    ASSERT_TRUE(U_SUCCESS(status));
    icu.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(lower ? text::to_lower_full(ascii) : text::to_upper_full(ascii), icu);
  }
  ucasemap_close(map);
  // The blocks mapped without ICU: nothing in them has another case.
  const std::pair<char32_t, char32_t> caseless[] = {
      {0x2000, 0x206F}, {0x3000, 0x312F}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3},
      {0xFF01, 0xFF20}, {0xFF3B, 0xFF40}, {0xFF5B, 0xFFEF}, {0x20000, 0x3134A}};
  for (const auto& [first, last] : caseless) {
    for (char32_t c = first; c <= last; ++c) {
      const auto cp = static_cast<UChar32>(c);
      ASSERT_TRUE(u_tolower(cp) == cp && u_toupper(cp) == cp && !u_hasBinaryProperty(cp, UCHAR_CHANGES_WHEN_CASEMAPPED))
          << static_cast<unsigned>(c);
    }
  }
  EXPECT_EQ(text::to_upper_full("ab\u660E\u6708c\u3042"), "AB\u660E\u6708C\u3042");
}

// The search counts the characters before a match in the lowered text
// without lowering it; ICU must give every character the same count.
TEST(Text, LoweredCodePointCountAgreesWithIcu) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  ASSERT_TRUE(U_SUCCESS(status));
  std::string lowered(16, '\0');
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string one = text::to_utf8(std::u32string(1, c));
    status = U_ZERO_ERROR;
    const auto n = ucasemap_utf8ToLower(map, lowered.data(), static_cast<std::int32_t>(lowered.size()), one.data(),
                                        static_cast<std::int32_t>(one.size()), &status);
    ASSERT_TRUE(U_SUCCESS(status)) << static_cast<unsigned>(c);
    ASSERT_EQ(text::lowered_code_point_count(one), text::code_point_count(std::string_view(lowered.data(), n)))
        << static_cast<unsigned>(c);
  }
  ucasemap_close(map);
  // Context (a final sigma) and invalid bytes, which ICU sees as U+FFFD.
  for (const std::string s : {"\u0130st\u039F\u03A3 \u660E", "a\xff\xfe\u0130b", "\xe6\x98"}) {
    EXPECT_EQ(text::lowered_code_point_count(s), text::code_point_count(text::to_lower_full(s))) << s;
  }
}

TEST(Text, TrimRemovesOnlyUnicodeWhiteSpace) {
  EXPECT_EQ(text::trim_white_space(" \u3000\t a b\u00A0\n\u2029"), "a b");
  EXPECT_EQ(text::trim_white_space("\u200Bx\u200B"), "\u200Bx\u200B");
  EXPECT_EQ(text::trim_white_space(" \u3000 "), "");
  EXPECT_EQ(text::trim_white_space(""), "");
}

TEST(Text, CutsLandOnCodePointBoundaries) {
  const std::string cjk = "a\u4E2D\u6587";  // 1 + 3 + 3 bytes
  struct Case {
    std::size_t max;
    std::string_view expected;
  };
  const Case cases[] = {{0, ""}, {1, "a"}, {2, "a"}, {3, "a"}, {4, "a\u4E2D"},
                        {6, "a\u4E2D"}, {7, cjk}, {100, cjk}};
  for (const auto& c : cases) EXPECT_EQ(text::truncate_bytes(cjk, c.max), c.expected) << c.max;

  EXPECT_EQ(text::first_chars("a\u4E2D\U0001F600b", 3), "a\u4E2D\U0001F600");
  EXPECT_EQ(text::first_chars("ab", 5), "ab");
  EXPECT_EQ(text::code_point_count("a\u4E2D\U0001F600"), 3U);
  EXPECT_EQ(text::code_point_count("a\xE4\xB8"), 2U);  // truncated sequence counts as one
}

TEST(Text, InvalidSequencesBecomeReplacementCharacters) {
  struct Case {
    std::string_view bytes, lossy;
    bool valid;
  };
  const Case cases[] = {
      {"plain \u4E2D", "plain \u4E2D", true},
      {"a\xFF" "b", "a\uFFFD" "b", false},
      {"\xE4\xB8", "\uFFFD", false},                      // truncated 3-byte sequence: one
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", false},      // encoded surrogate
      {"\xC0\x80", "\uFFFD\uFFFD", false},                // overlong NUL
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", false},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(text::lossy_utf8(c.bytes), c.lossy);
  }
}

TEST(Text, Utf32Conversions) {
  EXPECT_EQ(text::to_u32("a\u4E2D\U0001F600"), U"a\u4E2D\U0001F600");
  EXPECT_EQ(text::to_utf8(U"a\u4E2D\U0001F600"), "a\u4E2D\U0001F600");
  EXPECT_EQ(text::to_utf8(char32_t{0xD800}), "\uFFFD");
  EXPECT_EQ(text::to_utf8(char32_t{0x110000}), "\uFFFD");
  EXPECT_EQ(text::to_u32("\xFF"), U"\uFFFD");
}
