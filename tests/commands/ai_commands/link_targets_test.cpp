/*
 * Checks how wiki links in a text become a set of lower-case keys, and how a key is then matched
 * against a note's title or path key.
 */
#include "ai/links/link_targets.h"

#include <gtest/gtest.h>

namespace quillora::ai::links {
namespace {

TEST(WikiLinkTargets, KeysOfTheSharedGrammar) {
  EXPECT_EQ(wiki_link_targets("[[B]] [[ b ]] [[B|alias]] [[Note#part]] [[Ünïcode]] [[x]y]] [[unclosed ![[Emb]]"),
            (std::unordered_set<std::string>{"b", "note", "ünïcode", "emb"}));
  // The first two links both leave the empty key, and the link inside backticks is skipped.
  EXPECT_EQ(wiki_link_targets("[[#only]] [[|alias]] `[[code]]`"), (std::unordered_set<std::string>{""}));
  EXPECT_EQ(wiki_link_targets("[[Work\\Plan.MD]] [[plan.md]]"), (std::unordered_set<std::string>{"work/plan", "plan"}));
  EXPECT_TRUE(wiki_link_targets("no links").empty());
}

TEST(WikiLinkTargets, AKeyNamesANoteByTitleOrPathFromAFolderBoundary) {
  const std::string path = note_path_key("/notes/Work/Plan.md");
  EXPECT_EQ(path, "/notes/work/plan");
  struct Case {
    const char* key;
    bool names;
  };
  const Case cases[] = {{"plan", true},  {"work/plan", true}, {"notes/work/plan", true}, {"/notes/work/plan", true},
                        {"ork/plan", false}, {"other/plan", false}, {"", false},        {"the plan", true}};
  // "ork/plan" fails because a path match has to start at a slash, and the empty key names no note
  // although it ends every path.
  for (const auto& c : cases) {
    EXPECT_EQ(key_names_note(c.key, "the plan", path), c.names) << c.key;
    EXPECT_EQ(names_note({c.key}, "the plan", path), c.names) << c.key;
  }
}

}  // namespace
}  // namespace quillora::ai::links
