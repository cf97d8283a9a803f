/*
 * Pins how query text becomes search terms, how wiki link targets are read from a note, how a note
 * is scored and what makes a line a heading. The first scoring case feeds extract_terms straight
 * into score_note; the later ones pass hand-made terms, so that one rule at a time moves the
 * score. Reasons are compared in order, because several checks rely on which one comes last.
 */
#include "ai/knowledge/query_terms.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillora::ai::knowledge {
namespace {

using Terms = std::vector<std::string>;

bool has(const Terms& terms, const std::string& t) { return std::find(terms.begin(), terms.end(), t) != terms.end(); }

TEST(ExtractTerms, WholeTextRunsPairsInByteOrder) {
  // The lowercased whole text, its two runs and each pair of neighbouring ideographs are terms.
  // Byte order puts ASCII first, then 习, 学 and 笔 by their UTF-8 bytes.
  EXPECT_EQ(extract_terms("Vim 学习笔记"), (Terms{"vim", "vim 学习笔记", "习笔", "学习", "学习笔记", "笔记"}));
  EXPECT_EQ(extract_terms("a"), Terms{"a"});
  EXPECT_EQ(extract_terms("  "), Terms{});
  EXPECT_EQ(extract_terms("R&D"), Terms{"r&d"});
  // Ideographs separated by other characters still pair; U+3400 is no ideograph here.
  EXPECT_TRUE(has(extract_terms("数-据"), "数据"));
  EXPECT_FALSE(has(extract_terms("\u3400-数"), "\u3400数"));
}

TEST(ExtractTerms, ExpansionRowsAddTheirWordsOnce) {
  const auto sync = extract_terms("同步");
  for (const char* w : {"百度", "网盘", "云端", "冲突", "onedrive", "webdav", "多端", "自动同步"}) EXPECT_TRUE(has(sync, w)) << w;
  // The query holds both 日记 and 模板, yet 复盘 may appear just once among the terms.
  const auto both = extract_terms("日记模板");
  EXPECT_EQ(std::count(both.begin(), both.end(), "复盘"), 1);
}

TEST(ExtractWikiLinks, TargetsDistinctAtMostEight) {
  // Alias and #part are cut and blanks trimmed before duplicates are dropped, so the first two
  // links are one A. Empty targets, links in code and a link left open at the line end give
  // nothing.
  EXPECT_EQ(extract_wiki_links("[[A|alias]] [[ A ]] [[B#part]] [[#^self]] [[|x]] `[[C]]` [[open\n[[D]]"),
            (Terms{"A", "B", "D"}));
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "[[n" + std::to_string(i) + "]]";
  EXPECT_EQ(extract_wiki_links(ten).size(), 8u);
  EXPECT_EQ(extract_wiki_links("[[a]] [[A]]"), (Terms{"a", "A"}));
}

TEST(ScoreNote, WeightsAndReasons) {
  // Sixty characters are enough to escape the short-note factor, so 141 is unscaled.
  const std::string body(60, 'x');
  // Title and path hold the query, the body does not.
  auto s = score_note("周报模板", "周报模板.md", body, "周报", extract_terms("周报"));
  EXPECT_EQ(s.score, 141);
  EXPECT_EQ(s.reasons, (Terms{"标题完整命中", "路径命中", "标题关键词命中", "目录路径相关"}));

  // 20 occurrences count 8 (3 x 8 = 24), plus the phrase and co-occurrence rules.
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "zeta ";
  s = score_note("t", "p", twenty, "zeta", {"zeta"});
  EXPECT_EQ(s.score, 52 + 24);
  EXPECT_EQ(s.reasons.back(), "正文命中 8 次");

  // Short notes are scaled by 0.72 and say so last.
  const std::string short39(39, 'q');
  // With no terms the base is still 52, and the factor makes it 37.44.
  s = score_note("t", "p", short39 + "", "q", {});
  EXPECT_DOUBLE_EQ(s.score, 52 * 0.72);
  EXPECT_EQ(s.reasons.back(), "内容较短");

  // Exactly 1200 characters: no long-note bonus; 1201 with two signals: +6.
  const std::string at1200 = "kw " + std::string(1197, 'y');
  const std::string at1201 = at1200 + "y";
  const auto a = score_note("kw", "p", at1200, "", {"kw"});
  const auto b = score_note("kw", "p", at1201, "", {"kw"});
  EXPECT_EQ(b.score - a.score, 6);

  s = score_note("t", "p", "", "", {});
  EXPECT_EQ(s.score, 0);
  EXPECT_EQ(s.reasons, Terms{"内容较短"});
}

TEST(HeadingLine, FirstCharacterPastWhiteSpaceDecides) {
  // White space includes Unicode blanks such as U+3000 and U+0085, but not U+200B or 0x1F. A cut
  // or invalid UTF-8 sequence counts as the deciding character, so a later # no longer helps.
  const struct {
    const char* line;
    bool heading;
  } cases[] = {
      {"# a", true},          {" \t\v\f\r##", true}, {"\u3000\u00A0\u2028# x", true}, {"x #", false},
      {"", false},            {" \u3000 ", false},    {"\xE3\x80# ", false},             {"\xFF#", false},
      {"明 # 月", false},      {"\u200B#", false},     {"\x1F#", false},                   {"\u0085#", true},
  };
  for (const auto& c : cases) EXPECT_EQ(heading_line(c.line), c.heading) << c.line;
}

TEST(ScoreNote, CountsAndLinkSignalsOnEitherSide) {
  EXPECT_EQ(count_occurrences("明月明月明", "明月"), 2u);
  // Matches don't overlap: "aaaa" holds "aa" twice, not three times.
  EXPECT_EQ(count_occurrences("aaaa", "aa"), 2u);
  EXPECT_EQ(count_occurrences("a", "aa"), 0u);
  EXPECT_EQ(count_occurrences("abc", ""), 0u);
  // "[[" + term and term + "]]" each give the link signal: +10 and a reason.
  const std::string pad(50, '.');
  const double plain = score_note("t", "p", "明月 " + pad, "", {"明月"}).score;
  for (const std::string body : {"[[明月 ", "明月]] ", "[[x]] 明月 "}) {
    const auto s = score_note("t", "p", body + pad, "", {"明月"});
    const bool linked = body != "[[x]] 明月 ";
    EXPECT_EQ(s.score - plain, linked ? 10 : 0) << body;
    EXPECT_EQ(std::count(s.reasons.begin(), s.reasons.end(), "双链相关"), linked ? 1 : 0) << body;
  }
}

}  // namespace
}  // namespace quillora::ai::knowledge
