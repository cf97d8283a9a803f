/*
 * Checks two readers of AI replies: clean_summary repairs loose text into bullet points, while
 * parse_tags takes strict JSON or throws Error.
 */
#include "ai/reply_cleaning.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace quillora::ai {
namespace {

TEST(CleanSummaryTest, PointsFromTheReply) {
  // At most five points stay, and the one-letter "A" is dropped without using up a place. When no
  // line yields a point, the trimmed reply comes back instead, as "  x  " gives "x".
  const std::pair<std::string, std::string> cases[] = {
      {"1. 第一点\r\n2、第二点", "- 第一点\n- 第二点"},
      {"- a1\n- a2\n- A\n- a3\n- a4\n- a5\n- a6", "- a1\n- a2\n- a3\n- a4\n- a5"},
      {"# 标题\n| a | b |\n```\n", "# 标题\n| a | b |\n```"},
      {"* 星号要点", "- 星号要点"},
      {"   -\u3000中文要点\u3000", "- 中文要点"},
      {"1.5 word", "- word"},
      {"2024年计划完成", "- 2024年计划完成"},
      {"3.14圆周率", "- 3.14圆周率"},
      {"12", "- 12"},
      {"- - 重复", "- 重复"},
      {"  x  ", "x"},
      {"\r只有CR\r第二行", "- 只有CR\n- 第二行"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_summary(in), out) << in;
}

TEST(ParseTagsTest, BareArrayOfStringsOnly) {
  // Duplicates and inner blanks survive parsing.
  EXPECT_EQ(parse_tags(" [\"a\", \"a\", \" b \"]\n"), (std::vector<std::string>{"a", "a", " b "}));
  EXPECT_TRUE(parse_tags("[]").empty());
  for (const char* bad : {"```json\n[\"a\"]\n```", "标签：[\"a\"]", "[\"a\", 1]", "{\"a\":1}", "[\"a\"] ok"}) {
    try {
      parse_tags(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("解析标签失败: ")) << e.what();
    }
  }
}

}  // namespace
}  // namespace quillora::ai
