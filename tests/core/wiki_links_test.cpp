#include "core/wiki_links.h"

#include <gtest/gtest.h>

namespace quillora::wiki_links {
namespace {

std::string describe(const WikiLink& l) {
  std::string s = (l.embed ? "!" : "") + l.target;
  if (!l.heading.empty()) s += " #" + l.heading;
  if (!l.block.empty()) s += " ^" + l.block;
  if (!l.label.empty()) s += " |" + l.label;
  return s;
}

std::vector<std::string> described(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& l : parse(text)) out.push_back(describe(l));
  return out;
}

TEST(WikiLinksTest, InsideReadsAsTargetHeadingBlockAndLabel) {
  struct Case {
    const char* text;
    std::vector<std::string> links;
  };
  const Case cases[] = {
      {"[[Plan]]", {"Plan"}},
      {"[[ Plan | the plan ]]", {"Plan |the plan"}},
      {"[[Plan#Goals]]", {"Plan #Goals"}},
      {"[[Plan#Goals|goals]]", {"Plan #Goals |goals"}},
      {"[[Plan#^b1]]", {"Plan ^b1"}},
      {"[[Plan#^]]", {"Plan"}},
      {"[[Plan#A#B]]", {"Plan #A#B"}},
      {"[[Plan^x]]", {"Plan^x"}},
      {"[[a|b|c]]", {"a |b|c"}},
      {"[[Plan\\|alias]]", {"Plan |alias"}},
      {"[[Work\\Plan]]", {"Work\\Plan"}},
      {"[[#^b1]] [[#Goals]]", {" ^b1", " #Goals"}},
      {"[[|x]] [[ ]] [[]]", {}},
      {"![[Plan]] and ![[img.png|200]]", {"!Plan", "!img.png |200"}},
      {"[[周报]] [[Ünïcode note]] [[\u3000空白\u3000]]", {"周报", "Ünïcode note", "空白"}},
      {"[[x]][[y]] [[x]]", {"x", "y", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(described(c.text), c.links) << c.text;
}

TEST(WikiLinksTest, LinksLieOnOneLineOutsideCode) {
  struct Case {
    const char* text;
    std::vector<std::string> targets;
  };
  const Case cases[] = {
      // A stray "[[" does not run on into the next line or the next link.
      {"Type `[[` to start.\n\nSee [[a]].", {"a"}},
      {"Type [[ to start.\nSee [[a]].", {"a"}},
      {"[[x [[a]] y]]", {"a"}},
      {"[[a\nb]] [[c]]", {"c"}},
      {"[[a]b]] [[[x]] [[c]]]", {"x", "c"}},
      // Inline code spans, of any backtick count, and escapes.
      {"`[[a]]` [[b]] ``x ` [[c]]`` [[d]]", {"b", "d"}},
      {"a ` b [[c]]", {"c"}},
      {"\\[[a]] \\`[[b]]` [[c]]", {"b", "c"}},
      {"span `over\n[[a]] lines` [[b]]", {"b"}},
      {"- item with a ` tick\n- see [[a]] and `x`", {"a"}},
      // Fenced blocks, closed by a fence as long or longer, or by the end.
      {"```\n[[a]]\n```\n[[b]]", {"b"}},
      {"~~~~ md\n[[a]]\n~~~\n[[b]]\n~~~~\n[[c]]", {"c"}},
      {"- list\n  ```\n  [[a]]\n  ```\n> ```\n> [[b]]\n> ```\n[[c]]", {"c"}},
      {"```[[a]]``` [[b]]", {"b"}},
      {"```\nopen [[a]]", {}},
      {"[[a]]\r\n```\r\n[[b]]\r\n```\r\n[[c]]\r\n", {"a", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(targets(c.text), c.targets) << c.text;
}

TEST(WikiLinksTest, OffsetsAndTargetOfAnInside) {
  const auto links = parse("ab ![[x]] [[y]]");
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].offset, 4u);
  EXPECT_EQ(links[1].offset, 10u);
  EXPECT_EQ(target_of(" Plan#^b1 "), "Plan");
  EXPECT_EQ(target_of("Plan|x"), "Plan");
  EXPECT_EQ(target_of("Plan"), "Plan");
  EXPECT_EQ(target_of("#^b1"), "");
}

}  // namespace
}  // namespace quillora::wiki_links
