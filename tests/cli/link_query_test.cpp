/*
 * Runs parse_link_query over a table of raw query strings and compares the whole decoded result
 * each time.
 */
#include "cli/link_query.h"

#include <gtest/gtest.h>

namespace quillora::cli {
namespace {

TEST(LinkQueryTest, ParsesPairsWithDecodingAndLastNameWins) {
  struct Case {
    std::string query;
    LinkQuery expected;
  };
  // A piece without "=" is dropped and only the first "=" splits, so k=a=b gives a=b. Malformed
  // escapes such as %4 stay as typed.
  const std::vector<Case> cases = {
      {"title=My+Note&path=D%3A%5CNotes%5Ca.md", {{"title", "My Note"}, {"path", "D:\\Notes\\a.md"}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"flag&b=2", {{"b", "2"}}},
      {"=x", {{"", "x"}}},
      {"c=", {{"c", ""}}},
      {"a=1&&b=2", {{"a", "1"}, {"b", "2"}}},
      {"q=1%2B1%3D2", {{"q", "1+1=2"}}},
      {"q=50%", {{"q", "50%"}}},
      {"q=%zz", {{"q", "%zz"}}},
      {"q=%4", {{"q", "%4"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"t=%E4%BD%A0%E5%A5%BD", {{"t", "你好"}}},
      {"t=%ff", {{"t", "\uFFFD"}}},
      {"q=a+b%26c", {{"q", "a b&c"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_link_query(c.query), c.expected) << c.query;
}

}  // namespace
}  // namespace quillora::cli
