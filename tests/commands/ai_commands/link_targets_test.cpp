#include "ai/links/link_targets.h"

#include <gtest/gtest.h>

namespace quillora::commands::ai_commands::links {
namespace {

TEST(WikiLinkTargets, CutTrimmedLowerCasedDistinct) {
  EXPECT_EQ(wiki_link_targets("[[B]] [[ b ]] [[B|alias]] [[Note#part]] [[Ünïcode]] [[x]y]] [[unclosed"),
            (std::unordered_set<std::string>{"b", "note", "ünïcode"}));
  EXPECT_EQ(wiki_link_targets("[[#only]] [[|alias]]"), (std::unordered_set<std::string>{""}));
  EXPECT_TRUE(wiki_link_targets("no links").empty());
}

}  // namespace
}  // namespace quillora::commands::ai_commands::links
