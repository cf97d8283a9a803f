#include "cli/note_lookup.h"

#include <gtest/gtest.h>

#include <thread>

#include "handover/note_ops.h"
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
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  env.write_note("b/Ideas.md", "two");
  EXPECT_EQ(resolve_note("ideas", env.notes()).path, (env.notes() / "b/Ideas.md").string());

  auto conn = open_cli_database();
  conn->sqlite().exec("UPDATE notes SET is_trashed = TRUE");
  try {
    resolve_note("a/Ideas.md", env.root() / "none");
    ADD_FAILURE() << "found a trashed note";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "note not found: a/Ideas.md");
  }
}

}  // namespace
}  // namespace quillora::cli
