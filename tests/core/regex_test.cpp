#include "core/regex.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace regex = quillora::regex;

namespace {

std::vector<std::string> all(const regex::Regex& re, std::string_view subject) {
  std::vector<std::string> out;
  for (const auto& m : re.find_all(subject)) out.emplace_back(m.str());
  return out;
}

}  // namespace

TEST(Regex, MatchesWithUnicodeClassesAndOptions) {
  struct Case {
    std::string_view pattern;
    regex::Options options;
    std::string_view subject;
    std::vector<std::string> matches;
  };
  const Case cases[] = {
      {R"(\w+)", {}, "caf\u00E9 \u4E2D\u6587 x_1", {"caf\u00E9", "\u4E2D\u6587", "x_1"}},
      {R"(\d)", {}, "1\u0663", {"1", "\u0663"}},
      {R"(\bb\b)", {}, "a b \u00E9b", {"b"}},
      {"stra\u00DFe", {.case_insensitive = true}, "STRA\u00DFE", {"STRA\u00DFE"}},
      {"\u00E9", {.case_insensitive = true}, "\u00C9", {"\u00C9"}},
      {"^x", {.multi_line = true}, "x\nx", {"x", "x"}},
      {"^x", {}, "x\nx", {"x"}},
      {"a.b", {.dot_all = true}, "a\nb", {"a\nb"}},
      {"a.b", {}, "a\nb", {}},
      {"a b # comment", {.extended = true}, "ab", {"ab"}},
      {"a*", {}, "baaa", {"", "aaa", ""}},
      {"", {}, "\u4E2D\u6587", {"", "", ""}},
      {"b", {}, "a\xFF" "b", {"b"}},
  };
  for (const auto& c : cases) {
    const regex::Regex re(c.pattern, c.options);
    EXPECT_EQ(all(re, c.subject), c.matches) << c.pattern << " on " << c.subject;
    EXPECT_EQ(re.is_match(c.subject), !c.matches.empty()) << c.pattern;
  }
}

TEST(Regex, CapturesAndReplacements) {
  const regex::Regex date(R"((?<y>\d{4})-(\d{2})(-(\d{2}))?)");
  EXPECT_EQ(date.capture_count(), 4U);
  EXPECT_EQ(date.group_index("y"), 1U);
  const auto m = date.find("on 2024-05 and", 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->start(), 3U);
  EXPECT_EQ(m->group(1), "2024");
  EXPECT_FALSE(m->matched(4));
  EXPECT_EQ(m->group(4), "");
  EXPECT_FALSE(date.find("2024-05", 1).has_value());

  struct Case {
    std::string_view replacement, expected;
  };
  const Case cases[] = {
      {"$2/$y", "05/2024 | 06/2025"},
      {"${2}x", "05x | 06x"},
      {"$2x", " | "},  // "2x" is a name that does not exist
      {"$$1", "$1 | $1"},
      {"[$4]", "[01] | []"},
      {"${nope}", " | "},
      {"$", "$ | $"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(date.replace_all("2024-05-01 | 2025-06", c.replacement), c.expected) << c.replacement;
  }
  EXPECT_EQ(date.replace_first("2024-05 2025-06", "[$0]"), "[2024-05] 2025-06");
  EXPECT_EQ(regex::Regex("o").replace_all("foo", [](const regex::Match& mm) {
    return std::to_string(mm.start());
  }), "f12");
}

TEST(Regex, RefusesBadPatternsAndRunawayMatches) {
  try {
    regex::Regex bad("a(b");
    FAIL();
  } catch (const quillora::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("regex parse error: ", 0), 0U) << e.what();
  }
  const regex::Regex runaway("(a+)+$");
  EXPECT_THROW(runaway.is_match(std::string(40, 'a') + "!"), quillora::Error);
  const std::string special = "a.b*c(d)[e]{f}|g^h$i\\j?k+l";
  EXPECT_EQ(all(regex::Regex(regex::escape(special)), "x" + special + "x"),
            std::vector<std::string>{special});
}
