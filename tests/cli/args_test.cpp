#include "cli/args.h"

#include <gtest/gtest.h>

namespace quillora::cli {
namespace {

struct PositionalCase {
  Args args;
  std::size_t k;
  std::optional<std::string> expected;
};

TEST(ArgsTest, PositionalWordsSkipOptionsAndTheirValues) {
  const std::vector<PositionalCase> cases = {
      {{"search", "--json", "alpha", "beta"}, 1, "alpha"},
      {{"search", "alpha", "beta"}, 2, "beta"},
      {{"search", "--json"}, 1, std::nullopt},
      {{"new", "--tags", "a,b", "Title"}, 1, "Title"},
      {{"new", "--notes-dir", "D", "--unknown", "T"}, 1, "T"},
      {{"x", "-h"}, 1, "-h"},
      {{"x", "-"}, 1, "-"},
      {{"x", ""}, 1, ""},
      {{"x", "--"}, 1, std::nullopt},
      {{"new", "--content"}, 1, std::nullopt},
      {{"--notes-dir", "D", "new"}, 0, "new"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(positional_arg(c.args, c.k), c.expected) << c.args[0] << " k=" << c.k;
  }
}

TEST(ArgsTest, OptionValueIsTheArgumentAfterTheFirstOccurrence) {
  EXPECT_EQ(option_value({"new", "--title", "--json"}, "--title"), "--json");
  EXPECT_EQ(option_value({"new", "--title", "a", "--title", "b"}, "--title"), "a");
  EXPECT_EQ(option_value({"new", "--title", ""}, "--title"), "");
  EXPECT_EQ(option_value({"new", "--note"}, "--note"), std::nullopt);
  EXPECT_EQ(note_option({"task", "add", "x", "--note", "Plan"}), "Plan");
  EXPECT_TRUE(has_flag({"set", "--title", "--json"}, "--json"));
  EXPECT_FALSE(has_flag({"set", "--jsonx"}, "--json"));
}

TEST(ArgsTest, TagListsAreTrimmedAndEmptyPartsDropped) {
  EXPECT_EQ(split_tags(" a , ,b,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split_tags("x,,y"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(split_tags("").empty());
  EXPECT_EQ(split_tags("\u3000标签\u3000"), (std::vector<std::string>{"标签"}));
}

}  // namespace
}  // namespace quillora::cli
