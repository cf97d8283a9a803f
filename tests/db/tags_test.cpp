/*
 * Exercises the tag queries against the database that DbFixture supplies, plus one table of pure
 * string cases for name normalisation. A name is normalised before find_or_create_tag looks it up,
 * and names that differ only in ASCII case count as one tag. Links between notes and tags sit in
 * note_tags and need an existing note. Trashing a note keeps its link row but takes it out of the
 * overall pairs and counts.
 */
#include "db/tags.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "db/database.h"
#include "support/db_fixture.h"

namespace quillora::db::queries {
namespace {

using testing::DbFixture;

TEST(NormalizeTagNameTest, Cases) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // nullopt means nothing is left of the name. Blank segments vanish, two levels at most survive,
  // and a # inside a name stays.
  const Case cases[] = {
      {"  #Work / Projects / 2024  ", "Work/Projects"},
      {"a//b", "a/b"},
      {"/a/", "a"},
      {"# x", "x"},
      {"##two", "two"},
      {"#", std::nullopt},
      {"/", std::nullopt},
      {"##", std::nullopt},
      {" \u3000\t", std::nullopt},
      {"a/b/c", "a/b"},
      {"a#b", "a#b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_tag_name(c.in), c.out) << c.in;
}

// ---- tags ----

class TagsTest : public DbFixture {};

TEST_F(TagsTest, FindOrCreateAndRenameIgnoreAsciiCase) {
  auto work = find_or_create_tag(conn(), "work", "#111111");
  auto again = find_or_create_tag(conn(), " #Work ", "#222222");
  EXPECT_EQ(again.id, work.id);
  EXPECT_EQ(again.name, "work");
  EXPECT_EQ(again.color, "#111111");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM tags"), 1);

  auto other = find_or_create_tag(conn(), "other", "#333333");
  EXPECT_EQ(other.id, conn().last_insert_rowid());
  // "WORK" collides with the other row, "work", so the rename throws and leaves the name as it
  // was.
  EXPECT_THROW(rename_tag_row(conn(), other.id, "WORK", "#333333"), DbError);
  EXPECT_EQ(text_of("SELECT name FROM tags WHERE id = " + std::to_string(other.id)), "other");
  // Here the only case-insensitive match is the row itself, so changing the case is allowed.
  rename_tag_row(conn(), work.id, "WORK", "#444444");
  EXPECT_EQ(text_of("SELECT name || color FROM tags WHERE id = " + std::to_string(work.id)), "WORK#444444");
  rename_tag_row(conn(), 999, "free", "#000000");  // no row: no error

  try {
    find_or_create_tag(conn(), " # ", "#000000");
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(e.kind, DbErrorKind::invalid_query);
  }
}

TEST_F(TagsTest, NoteTagLinksAndListings) {
  add_note("a", "A", "", "/n/a.md");
  add_note("z", "Z", "", "/n/z.md");
  auto beta = find_or_create_tag(conn(), "beta", "#b");
  auto alpha = find_or_create_tag(conn(), "Alpha", "#a");
  auto old = find_or_create_tag(conn(), "old", "#o");
  add_note_tag(conn(), "a", beta.id);
  add_note_tag(conn(), "a", beta.id);
  add_note_tag(conn(), "a", alpha.id);
  add_note_tag(conn(), "z", old.id);
  trash_note("z");
  // Three links, a-beta, a-alpha and z-old: the repeated insert added nothing, and trashing z
  // removed nothing.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_tags"), 3);

  try {
    add_note_tag(conn(), "no-such-note", beta.id);
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(e.extended_code, SQLITE_CONSTRAINT_FOREIGNKEY);
  }

  std::vector<std::string> names;
  for (const auto& t : list_tags(conn())) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "old"}));
  EXPECT_EQ(note_tags_of(conn(), "z").size(), 1u);
  auto pairs = all_note_tags(conn());
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].tag.name, "Alpha");
  auto counts = tag_note_counts(conn());
  EXPECT_EQ(counts.size(), 2u);
  for (const auto& c : counts) EXPECT_NE(c.tag_id, old.id);

  // A NULL colour must surface as an error from the listing, not as an empty string.
  conn().execute_batch("UPDATE tags SET color = NULL WHERE name = 'old'");
  EXPECT_THROW(list_tags(conn()), DbError);
}

}  // namespace
}  // namespace quillora::db::queries
