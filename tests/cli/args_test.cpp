/*
 * Pins how a command line's words are sorted into positional words, options and option values.
 * Positional lookup, moving the verb to the front and the check for unknown options share one
 * rule: an option that takes a value consumes the next word, even one that looks like an option.
 */
#include "cli/args.h"

#include <gtest/gtest.h>

namespace quillora::cli {
namespace {

// k counts from 0 over the words that are neither options nor their values, so the verb is
// normally word 0. A k past the last such word expects nullopt.
struct PositionalCase {
  Args args;
  std::size_t k;
  std::optional<std::string> expected;
};

// An option the parser does not know takes no value, so T after --unknown is still a positional
// word. A bare -- is skipped like an option, while -h, a single dash and the empty string count as
// words.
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
  // has_flag compares whole words and does not skip values: --json is found here although
  // option_value would give it as the title.
  EXPECT_TRUE(has_flag({"set", "--title", "--json"}, "--json"));
  EXPECT_FALSE(has_flag({"set", "--jsonx"}, "--json"));
}

TEST(ArgsTest, OptionsOfEveryVerbBeforeTheVerbMoveRightAfterIt) {
  // Only --json and --notes-dir with its value are moved. The first other word takes the front
  // place even if it is an option, which is why --open lands before --json in the ninth row. With
  // no such word the list stays as it was.
  const std::vector<std::pair<Args, Args>> cases = {
      {{"--notes-dir", "D", "status"}, {"status", "--notes-dir", "D"}},
      {{"--json", "--notes-dir", "D", "search", "q"}, {"search", "--json", "--notes-dir", "D", "q"}},
      {{"--notes-dir", "--json", "status"}, {"status", "--notes-dir", "--json"}},
      {{"new", "--notes-dir", "D", "T"}, {"new", "--notes-dir", "D", "T"}},
      {{"--json"}, {"--json"}},
      {{"--notes-dir"}, {"--notes-dir"}},
      {{"--notes-dir", "D"}, {"--notes-dir", "D"}},
      {{"--tags", "a", "new", "T"}, {"--tags", "a", "new", "T"}},
      {{"--json", "--open", "new"}, {"--open", "--json", "new"}},
      {{}, {}},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(with_verb_first(given), expected) << (given.empty() ? "<none>" : given[0]);
  }
}

TEST(ArgsTest, UnknownOptionsAreNamedAndValuesSkipped) {
  struct Case {
    Args args;
    std::string_view allowed;
    std::optional<std::string> unknown;
  };
  // --json and --notes-dir pass without being in the allowed list. Names must match as whole
  // words, so --appendix is not taken for --append, nor --tags=a for --tags. The first word is
  // taken as the verb and not checked, so a lone --bogus gives nullopt.
  const std::vector<Case> cases = {
      {{"new", "--bogus", "x"}, "--content --tags --open", "--bogus"},
      {{"new", "T", "--content", "--bogus"}, "--content --tags --open", std::nullopt},
      {{"new", "T", "--tags", "a", "--open", "--json", "--notes-dir", "D"}, "--content --tags --open", std::nullopt},
      {{"status", "--tags", "a"}, "", "--tags"},
      {{"search", "--JSON", "q"}, "", "--JSON"},
      {{"search", "--tags=a", "q"}, "--tags", "--tags=a"},
      {{"new", "--", "T"}, "--content", "--"},
      {{"search", "-h", "-", ""}, "", std::nullopt},
      {{"daily", "--appendix"}, "--append --open", "--appendix"},
      {{"--bogus"}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unknown_option(c.args, c.allowed), c.unknown) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
  }
}

TEST(ArgsTest, TagListsAreTrimmedAndEmptyPartsDropped) {
  EXPECT_EQ(split_tags(" a , ,b,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split_tags("x,,y"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(split_tags("").empty());
  // The ideographic space U+3000 is trimmed like an ASCII space.
  EXPECT_EQ(split_tags("\u3000标签\u3000"), (std::vector<std::string>{"标签"}));
}

}  // namespace
}  // namespace quillora::cli
