/*
 * Checks word counting, collection of Chinese characters and extraction of wiki link targets from
 * note text.
 */
#include "core/note_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillora::note_text {
namespace {

TEST(WordCountTest, Cases) {
  struct Case {
    const char* text;
    std::size_t words;
  };
  // Words are runs between Unicode spaces, so an unspaced Chinese sentence is one word and a lone
  // "#" counts. U+200B doesn't separate.
  const Case cases[] = {
      {"", 0},
      {"  \n one   two \n ", 2},
      {"床前明月光，疑是地上霜。", 1},
      {"a\u00A0b", 2},
      {"a\u200Bb", 1},
      {"# Title\n\nsecond line", 4},
      {"a\u3000b\u2029c\u0085d", 4},
      {"\t\r\v\f", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(word_count(c.text), c.words) << c.text;
}

TEST(CjkCharactersTest, Cases) {
  struct Case {
    const char* text;
    std::vector<std::string> chars;
  };
  // Results are distinct and in code point order, not text order; kana, hangul and neighbours of
  // the accepted ranges are left out.
  const Case cases[] = {
      {"", {}},
      {"ひらがな カタカナ 한글 \u3007 \U00020000", {}},
      {"\u3400 \u9FFF \uF900 \uFAFF \u4DBF \u4E00", {"\u3400", "\u4DBF", "\u4E00", "\u9FFF", "\uF900", "\uFAFF"}},
      {"月明月", {"明", "月"}},
      {"\u33FF\u4DC0\u4DFF\uFB00", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(cjk_characters(c.text), c.chars) << c.text;
}

TEST(ExtractWikiLinksTest, Cases) {
  struct Case {
    const char* text;
    std::vector<std::string> links;
  };
  // Repeats are kept. Targets are trimmed and cut at "#" or "|", so [[Plan#Goals]] gives "Plan".
  const Case cases[] = {
      {"[[Plan]] then [[ Plan ]], [[]] and [[   ]]", {"Plan", "Plan"}},
      {"no links [here] or [[open", {}},
      {"[[a\nb]]", {}},
      {"[[[x]]", {"x"}},
      {"[[a]b]] [[c]]]", {"c"}},
      {"[[x]][[y]]", {"x", "y"}},
      {"[[Plan|Alias]] [[Plan#^b1]] [[Plan#Goals]] ![[Plan]]", {"Plan", "Plan", "Plan", "Plan"}},
      {"[[#^b1]] [[|x]]", {""}},
      {"`[[Plan]]` [[\u3000空白\u3000]]", {"空白"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_wiki_links(c.text), c.links) << c.text;
}

}  // namespace
}  // namespace quillora::note_text
