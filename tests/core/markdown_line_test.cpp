/*
 * Tables of input and expected output for two single-line Markdown clean-ups, one tidying and one
 * removing markup.
 */
#include "core/markdown_line.h"

#include <gtest/gtest.h>

namespace quillora::markdown_line {
namespace {

TEST(MarkdownLineTest, Normalize) {
  const std::pair<const char*, const char*> cases[] = {
      {"  **标签**：**值**  ", "**标签：值**"},
      {"**a**:**b**", "**a:b**"},
      {"a    b\u3000\u3000c", "a b c"},
      {"* * item", "- item"},
      {"*  item", "- item"},
      {"\u3000text\u3000", "text"},
      {"*bold*", "*bold*"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_markdown_line(in), out) << in;
}

TEST(MarkdownLineTest, Strip) {
  // Leading markers go as one unbroken run: "#-*>x" loses all four, but in "- > 引用" the space ends
  // the run and ">" stays.
  const std::pair<const char*, const char*> cases[] = {
      {"## **粗体** `代码`", "粗体 代码"},
      {"- > 引用", "> 引用"},
      {"1. 编号", "1. 编号"},
      {"#-*>x", "x"},
      {"  __u__ ", "u"},
      {"###", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_markdown_line(in), out) << in;
}

}  // namespace
}  // namespace quillora::markdown_line
