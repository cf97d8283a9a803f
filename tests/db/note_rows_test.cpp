/*
 * Checks what saving and removing a note does to its row and to the search, link and tag tables
 * beside it. The tests write through add_note, upsert_note or plain SQL and then read the tables
 * directly, so a wrong index entry shows even if the note row is right. The path decides which row
 * a save hits: a second save under the same path updates that row and its index entries.
 */
#include "db/note_rows.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "db/note_links.h"
#include "db/tags.h"
#include "db/database.h"
#include "support/db_fixture.h"

namespace quillora::db::queries {
namespace {

using testing::DbFixture;

// ---- note rows ----

class NoteRowsTest : public DbFixture {};

TEST_F(NoteRowsTest, PathFormsAddressOneRowThatKeepsIdOrderAndCreation) {
  add_note("first", "A", "one two", R"(C:\Notes\a.md)");
  conn().execute_batch("UPDATE notes SET created_at = '2001-01-01 00:00:00', is_trashed = TRUE");
  // The path names the same file as before, so the first row is updated: title and word count
  // change and the trash flag is cleared, while the id, order 1 and the creation time stay. The
  // new id second is not used.
  add_note("second", "A2", "one two three", "C:/Notes/a.md");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM notes"), 1);
  EXPECT_EQ(text_of("SELECT id FROM notes"), "first");
  EXPECT_EQ(text_of("SELECT title || '|' || word_count || '|' || note_order || '|' || created_at "
                    "|| '|' || is_trashed FROM notes"),
            "A2|3|1|2001-01-01 00:00:00|0");
  EXPECT_EQ(note_id_by_path(conn(), "C:/Notes/a.md"), "first");
  EXPECT_EQ(note_id_by_path(conn(), R"(\\?\C:\Notes\a.md)"), "first");
  EXPECT_EQ(note_id_by_path(conn(), R"(C:\Notes\A.md)"), std::nullopt);
}

TEST_F(NoteRowsTest, NewRowsTakeOneMoreThanTheLargestOrder) {
  add_note("a", "a", "", "/n/a.md");
  EXPECT_EQ(int_of("SELECT note_order FROM notes WHERE id = 'a'"), 1);
  add_note("b", "b", "", "/n/b.md");
  add_note("c", "c", "", "/n/c.md");
  // The largest order is now 7, so the next is 8; counting rows or following the last added note
  // would give 4.
  conn().execute_batch("UPDATE notes SET note_order = 7 WHERE id = 'b'; UPDATE notes SET note_order = 3 WHERE id = 'c'");
  add_note("d", "d", "", "/n/d.md");
  EXPECT_EQ(int_of("SELECT note_order FROM notes WHERE id = 'd'"), 8);
}

TEST_F(NoteRowsTest, ContentBoundInPlaceIsStoredWholeAndNotReusedByTheNextRow) {
  // The content is bound without a copy: each row keeps its own text and
  // index entries once the string it came from is gone.
  {
    const std::string first = "明月 moonlight\n" + std::string(5000, 'x');
    upsert_note(conn(), "v", "View", first, "/n/v.md");
  }
  {
    const std::string second = "second text";
    upsert_note(conn(), "w", "Other", second, "/n/w.md");
  }
  EXPECT_EQ(text_of("SELECT content FROM notes WHERE id = 'v'"), "明月 moonlight\n" + std::string(5000, 'x'));
  EXPECT_EQ(int_of("SELECT word_count FROM notes WHERE id = 'v'"), 3);
  EXPECT_EQ(text_of("SELECT content FROM notes WHERE id = 'w'"), "second text");
  {
    // A NUL byte does not end the stored text.
    const std::string with_nul("head\0tail sunrise", 17);
    upsert_note(conn(), "z", "Zero", with_nul, "/n/z.md");
  }
  EXPECT_EQ(text_of("SELECT hex(content) FROM notes WHERE id = 'z'"), "68656164007461696C2073756E72697365");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'moonlight'"), 1);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM notes_trigram WHERE notes_trigram MATCH 'cond'"), 1);
  add_note("v", "View", "replaced", "/n/v.md");
  EXPECT_EQ(text_of("SELECT content FROM notes WHERE id = 'v'"), "replaced");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'moonlight'"), 0);
  // group_concat over no rows yields NULL, which text_of gives back as an empty text.
  EXPECT_EQ(text_of("SELECT group_concat(character, '') FROM note_cjk_chars WHERE note_id = 'v'"), "");
}

TEST_F(NoteRowsTest, CjkIndexHoldsDistinctIdeographsAndIsReplacedOnReindex) {
  add_note("n", "明月", "明月光", "/n/a.md");
  // 明 and 月 occur in both title and content but are stored once. The order is by code point: 光
  // U+5149, 明 U+660E, 月 U+6708.
  EXPECT_EQ(text_of("SELECT group_concat(character, '') FROM "
                    "(SELECT character FROM note_cjk_chars WHERE note_id = 'n' ORDER BY character)"),
            "光明月");
  add_note("n", "Latin", "only latin", "/n/a.md");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_cjk_chars"), 0);
  add_note("e", "", "", "/n/e.md");
  EXPECT_EQ(int_of("SELECT word_count FROM notes WHERE id = 'e'"), 0);
}

TEST_F(NoteRowsTest, RemovalFindsBackslashRowsAndDeletesItsCompanions) {
  // Plain SQL keeps the backslashes in the stored path, while the removal below asks with slashes.
  conn().execute_batch(
      "INSERT INTO notes (id, title, content, file_path) VALUES ('w', '明', '', 'C:\\Notes\\Work\\a.md')");
  add_note("other", "o", "", "/n/o.md");
  index_cjk_chars(conn(), "w", "明", "");
  // w is the target of one link and the source of the other, so its removal has to clear both
  // directions.
  update_backlinks(conn(), "other", {"a"});
  update_backlinks(conn(), "w", {"o"});
  auto tag = find_or_create_tag(conn(), "t", "#fff");
  add_note_tag(conn(), "w", tag.id);

  remove_note_record(conn(), "C:/Notes/Work/missing.md");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM notes"), 2);
  remove_note_record(conn(), "C:/Notes/Work/a.md");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM notes"), 1);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM backlinks"), 0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_tags"), 0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_cjk_chars"), 0);
}

}  // namespace
}  // namespace quillora::db::queries
