#include "cli/note_lookup.h"

#include <gtest/gtest.h>

#include "handover/cli_database.h"
#include "handover/folder_index.h"
#include "handover/note_files.h"
#include "core/error.h"
#include "support/cli_env.h"

namespace quillora::cli {

using handover::NoteRef;
using handover::index_notes_folder;
using handover::open_cli_database;
namespace {

TEST(NoteLookupTest, MatchRules) {
  struct Case {
    NoteRef row;
    std::string reference;
    bool matches;
  };
  const std::vector<Case> cases = {
      {{"id1", "Plan", "D:/Notes/projects/plan.md"}, "Projects/Plan.md", true},
      {{"id1", "Plan", "D:\\Notes\\projects\\plan.md"}, "Projects/Plan.md", true},
      {{"id1", "Plan", "D:/Notes/plan.md"}, "plan.md", true},
      {{"id1", "x", "D:/Notes/myplan.md"}, "plan.md", false},
      {{"id1", "Café Notes", "/n/c.md"}, "CAFé NOTES", true},
      {{"id1", "Café Notes", "/n/c.md"}, "CAFÉ NOTES", false},
      {{"id1", "x", "/n/ÉTÉ.md"}, "été.md", true},
      {{"id1", "x", "/n/x.md"}, "id1", true},
      {{"id1", "x", "/n/x.md"}, "ID1", false},
      // A capital sigma ending a word lowers to the final form.
      {{"id1", "x", "/n/\u039F\u0394\u039F\u03A3 1.md"}, "\u03BF\u03B4\u03BF\u03C2 1.md", true},
      {{"id1", "x", "/n/\u039F\u0394\u039F\u03A3 1.md"}, "\u03BF\u03B4\u03BF\u03C3 1.md", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(note_matches(c.row, c.reference, normalized_path_key(c.reference)), c.matches)
        << c.row.path << " <- " << c.reference;
  }
}

TEST(NoteLookupTest, NewestMatchWinsAndTrashedNotesAreNeverFound) {
  testing::CliEnv env;
  env.write_note("a/Ideas.md", "one");
  index_notes_folder(env.notes());
  // a's row is a day old, so b, indexed by the lookup, is the newer whatever
  // the time the test takes.
  auto conn = open_cli_database();
  conn->sqlite().exec("UPDATE notes SET updated_at = datetime(updated_at, '-1 day')");
  env.write_note("b/Ideas.md", "two");
  EXPECT_EQ(resolve_note("ideas", env.notes()).path, (env.notes() / "b/Ideas.md").string());

  conn->sqlite().exec("UPDATE notes SET is_trashed = TRUE");
  try {
    resolve_note("a/Ideas.md", env.root() / "none");
    ADD_FAILURE() << "found a trashed note";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "note not found: a/Ideas.md");
  }
}

// The same rules through the database: each reference finds its note by
// the indexed candidates (or, for a name with non-ASCII case, every row).
TEST(NoteLookupTest, ResolvesEachRuleThroughTheIndexes) {
  testing::CliEnv env;
  env.write_note("work/Plan.md", "plan");
  env.write_note("work/deep/ÉTÉ.md", "summer");
  env.write_note("诗/静夜思.md", "床前明月光");
  env.write_note("other/plan notes.md", "other");
  index_notes_folder(env.notes());
  const std::string plan_id = resolve_note("work/Plan.md", env.notes()).id;
  struct Case {
    std::string reference;
    std::string path;  // below the notes folder; empty: not found
  };
  const std::vector<Case> cases = {
      {"PLAN", "work/Plan.md"},             // title, ASCII case folded
      {"Work\\plan.MD", "work/Plan.md"},    // trailing path, "\\" as "/"
      {"deep/été.md", "work/deep/ÉTÉ.md"},  // full lower case beyond ASCII
      {"静夜思", "诗/静夜思.md"},
      {"诗/静夜思.md", "诗/静夜思.md"},
      {plan_id, "work/Plan.md"},
      {"ork/Plan.md", ""},  // a trailing part starts after a "/"
      {"notes.md", ""},
  };
  for (const auto& c : cases) {
    auto found = find_note(c.reference, env.notes());
    if (c.path.empty()) {
      EXPECT_FALSE(found) << c.reference;
    } else {
      ASSERT_TRUE(found) << c.reference;
      EXPECT_EQ(found->path, (env.notes() / c.path).string()) << c.reference;
    }
  }
}

}  // namespace
}  // namespace quillora::cli
