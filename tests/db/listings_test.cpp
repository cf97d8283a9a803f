/*
 * Runs the note listings, the row reader and the metadata queries against a real database. Rows
 * come from the fixture's helpers or, where a test needs NULLs, backslashes or out-of-range
 * numbers, from plain SQL. The queries turn them into list items or metadata records, which are
 * compared by id, order and field. Further tests count page reads and check when a metadata update
 * moves a note's time.
 */
#include "db/listings.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "db/note_rows.h"
#include "db/database.h"
#include "support/db_fixture.h"

namespace quillora::db::queries {
namespace {

using testing::DbFixture;

// ---- listings and metadata ----

class ListingTest : public DbFixture {
 protected:
  // Keeps the order of the items, so comparing the result checks the sort order as well as the
  // membership.
  std::vector<std::string> ids(const std::vector<NoteListItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
  }
};

TEST_F(ListingTest, FolderListingIsAnExactCaseSensitivePrefix) {
  add_note("a", "a", "", "C:/Notes/Work/a.md");
  add_note("b", "b", "", "C:/Notes/Work/Sub/b.md");
  add_note("c", "c", "", "C:/Notes/Workshop/c.md");
  add_note("d", "d", "", "C:/Notes/work/d.md");
  add_note("e", "e", "", "C:/Notes/a_b/e.md");
  add_note("f", "f", "", "C:/Notes/axb/f.md");
  add_note("p", "p", "", "C:/Notes/100%/p.md");
  add_note("q", "q", "", "C:/Notes/100x/q.md");
  add_note("t", "t", "", "C:/Notes/Work/trashed.md");
  trash_note("t");
  // Plain SQL stores the path with its backslashes, and the listing must still find it under Work.
  // The high note_order puts g behind a and b.
  conn().execute_batch(
      "INSERT INTO notes (id, title, file_path, note_order) VALUES ('g', 'g', 'C:\\Notes\\Work\\g.md', 99)");

  struct Case {
    const char* folder;
    std::vector<std::string> ids;
  };
  // The first folder has backslashes and a trailing one, yet equals C:/Notes/Work: it takes in the
  // subfolder note b, but not Workshop, the lower-case work or the trashed t. The characters _ and
  // % are LIKE wildcards and must count as plain text here, so a_b does not find axb. Part of a
  // folder name, such as Wor, finds nothing.
  const Case cases[] = {
      {R"(C:\Notes\Work\)", {"a", "b", "g"}},
      {"C:/Notes/work", {"d"}},
      {"C:/Notes/a_b", {"e"}},
      {"C:/Notes/100%", {"p"}},
      {"C:/Notes/Wor", {}},
  };
  for (const auto& c : cases) {
    const auto items = list_notes_in_folder(conn(), c.folder);
    EXPECT_EQ(ids(items), c.ids) << c.folder;
    // The limit cuts the sorted list: for Work, a limit of 2 leaves a and b. Shorter lists come
    // back whole.
    const std::vector<std::string> head(c.ids.begin(), c.ids.begin() + std::min<std::size_t>(c.ids.size(), 2));
    EXPECT_EQ(ids(list_notes_in_folder(conn(), c.folder, 2)), head) << c.folder;
  }
}

// A note's path and times sit behind its content in the row: the listings
// must not walk the notes' text, or a large library reads its whole body
// before the first row shows.
TEST_F(ListingTest, ListingsDoNotReadNoteContent) {
  const std::string body(16 * 1024, 'x');
  for (int i = 0; i < 200; ++i) {
    add_note("n" + std::to_string(i), "t", body, "/n/" + std::to_string(i) + ".md");
  }
  const struct {
    const char* name;
    std::function<std::size_t(Connection&)> list;
  } cases[] = {
      {"active", [](Connection& c) { return list_active_notes(c).size(); }},
      {"folder", [](Connection& c) { return list_notes_in_folder(c, "/n").size(); }},
  };
  for (const auto& c : cases) {
    // The fixture's own connection may already hold these pages from the inserts, which would hide
    // the reads.
    auto fresh = db::open(db_path());  // an empty page cache
    int misses = 0, high = 0;
    // The last argument, 1, resets the counter after reading it, so pages loaded while opening do
    // not count. The second call then reads the misses of the listing alone.
    sqlite3_db_status(fresh->sqlite().getHandle(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &high, 1);
    EXPECT_EQ(c.list(*fresh), 200u) << c.name;
    sqlite3_db_status(fresh->sqlite().getHandle(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &high, 0);
    // The content alone is 800 pages of 4 KiB.
    EXPECT_LT(misses, 80) << c.name;
  }
}

TEST_F(ListingTest, OrderIsPinnedThenNoteOrderThenNewestAndNullsBecomeDefaults) {
  conn().execute_batch(
      "INSERT INTO notes (id, title, file_path, is_pinned, note_order, updated_at, created_at) VALUES "
      "('late', 't', '/n/1.md', 0, 2, '2020-01-02 00:00:00', NULL),"
      "('early', 't', '/n/2.md', 0, 2, '2020-01-01 00:00:00', '2019-01-01 00:00:00'),"
      "('low', 't', '/n/3.md', 0, 1, '2019-01-01 00:00:00', NULL),"
      "('pin2', 't', '/n/4.md', 1, 9, NULL, NULL),"
      "('pin1', 't', '/n/5.md', 1, 5, NULL, NULL),"
      "('nullorder', 't', '/n/6.md', 0, NULL, NULL, NULL)");
  auto items = list_active_notes(conn());
  // The pinned notes come first, by note_order 5 and 9. Then nullorder counts as 0, low has 1, and
  // the tie at 2 goes to late, which was updated a day after early.
  EXPECT_EQ(ids(items), (std::vector<std::string>{"pin1", "pin2", "nullorder", "low", "late", "early"}));
  EXPECT_EQ(items[2].note_order, 0);
  EXPECT_EQ(items[2].created_at, "");
  EXPECT_EQ(items[5].created_at, "2019-01-01 00:00:00");
  EXPECT_TRUE(items[0].is_pinned);
}

TEST_F(ListingTest, RowReaderRefusesNullDatesAndOrderWhenAsked) {
  conn().execute_batch(
      "INSERT INTO notes (id, title, file_path, is_pinned, note_order, updated_at, created_at) VALUES "
      "('full', 't', '/n/1.md', 1, 3, 'u', 'c'), ('nocreated', 't', '/n/2.md', 0, 1, 'u', NULL), "
      "('noupdated', 't', '/n/3.md', 0, 1, NULL, 'c'), ('noorder', 't', '/n/4.md', 0, NULL, 'u', 'c')");
  for (const char* id : {"full", "nocreated", "noupdated", "noorder"}) {
    // kNoteListColumns must run through its FROM clause and end in white space, since the
    // condition is joined straight to it.
    SQLite::Statement row(conn().sqlite(), std::string(kNoteListColumns) + "WHERE id = ?1");
    row.bind(1, id);
    ASSERT_TRUE(row.executeStep());
    // By default a NULL is replaced and the row can be read. With NullColumns::refused the same
    // row, still on the same step, throws if its created_at, updated_at or note_order is NULL; the
    // three rows after full have one NULL each.
    EXPECT_NO_THROW(read_note_list_item(row)) << id;
    if (std::string_view(id) == "full") {
      const NoteListItem item = read_note_list_item(row, NullColumns::refused);
      EXPECT_EQ(item.created_at, "c");
      EXPECT_EQ(item.updated_at, "u");
      EXPECT_EQ(item.note_order, 3);
      EXPECT_TRUE(item.is_pinned);
    } else {
      EXPECT_THROW(read_note_list_item(row, NullColumns::refused), DbError) << id;
    }
  }
}

TEST_F(ListingTest, NotesByIdsIncludesTrashedAndSkipsUnknown) {
  add_note("a", "A", "", "/n/a.md");
  add_note("b", "B", "", "/n/b.md");
  trash_note("b");
  EXPECT_TRUE(notes_by_ids(conn(), {}).empty());
  // Four ids give two rows: the trashed b counts, the repeated a comes once and the unknown zzz is
  // left out without an error.
  auto rows = notes_by_ids(conn(), {"b", "a", "a", "zzz"});
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::string> got{rows[0].id, rows[1].id};
  // The order of the result is not part of what is checked, so the ids are sorted before
  // comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ListingTest, MetadataColumnsParseLeniently) {
  add_note("n", "T", "x y", "/n/a.md");
  struct Case {
    const char* tags;
    const char* metadata;
    std::vector<std::string> tag_list;
    std::optional<std::string> summary;
  };
  // Text that cannot be used gives an empty value, not an error. One element that is no string
  // empties the whole tag list, so ["a",1] does not keep a. A summary of blanks alone counts as
  // none, but the blanks around a real word stay.
  const Case cases[] = {
      {R"(["a","b"])", R"({"ai_summary":" word "})", {"a", "b"}, " word "},
      {"not json", R"({"ai_summary":"   "})", {}, std::nullopt},
      {"{}", R"({"ai_summary":3})", {}, std::nullopt},
      {R"(["a",1])", "[1]", {}, std::nullopt},
      {nullptr, nullptr, {}, std::nullopt},
      // The strict reader: a repeated member takes the last value; a byte
      // order mark or anything after the value refuses the text.
      {R"( ["a"] )", R"({"ai_summary":"x","ai_summary":"y"})", {"a"}, "y"},
      {"\xEF\xBB\xBF[\"a\"]", "\xEF\xBB\xBF{\"ai_summary\":\"x\"}", {}, std::nullopt},
      {R"(["a"]x)", R"({"ai_summary":"x"}{})", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // There is no WHERE because the table holds a single note. Binding without a value stores
    // NULL.
    SQLite::Statement upd(conn().sqlite(), "UPDATE notes SET tags = ?1, metadata = ?2");
    if (c.tags) upd.bind(1, c.tags); else upd.bind(1);
    if (c.metadata) upd.bind(2, c.metadata); else upd.bind(2);
    upd.exec();
    auto meta = note_meta_by_id(conn(), "n");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->tags, c.tag_list) << (c.tags ? c.tags : "NULL");
    EXPECT_EQ(meta->ai_summary, c.summary) << (c.metadata ? c.metadata : "NULL");
    // The two words of "x y" were counted when the note was added, and rewriting tags or metadata
    // leaves that count alone.
    EXPECT_EQ(meta->word_count, 2u);
  }
  EXPECT_EQ(note_meta_by_id(conn(), "missing"), std::nullopt);
}

TEST_F(ListingTest, UnreadableRowFailsTheWholeListing) {
  add_note("a", "A", "", "/n/a.md");
  add_note("b", "B", "", "/n/b.md");
  // 4294967296 is 2^32, one more than an unsigned 32-bit integer holds. SQLite stores it without
  // complaint, so the reader has to refuse it. Note a is readable, but the call throws instead of
  // returning a partial list, and the error names the column.
  conn().execute_batch("UPDATE notes SET word_count = 4294967296 WHERE id = 'b'");
  try {
    list_note_meta(conn());
    FAIL() << "an out-of-range word count was read";
  } catch (const DbError& e) {
    EXPECT_EQ(e.kind, DbErrorKind::conversion);
    EXPECT_NE(std::string(e.what()).find("word_count"), std::string::npos) << e.what();
  }
}

TEST_F(ListingTest, MetadataUpdateMovesTimeOnlyForTitleOrTags) {
  add_note("n", "月", "光", "/n/a.md");
  const std::string old_time = "2000-01-01 00:00:00";
  // A time far in the past makes a move visible without waiting for the clock to advance.
  conn().execute_batch("UPDATE notes SET updated_at = '2000-01-01 00:00:00', tags = '[]'");

  // Title and tags are the same as before and just the pin changes, so the time must stay.
  update_note_meta(conn(), "n", "月", "[]", true);
  EXPECT_EQ(text_of("SELECT updated_at FROM notes"), old_time);
  EXPECT_EQ(int_of("SELECT is_pinned FROM notes"), 1);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_cjk_chars"), 2);

  update_note_meta(conn(), "n", "明月", "[]", true);
  EXPECT_NE(text_of("SELECT updated_at FROM notes"), old_time);
  // The new title adds 明 to the 月 and 光 that were indexed before, so the character index follows
  // the title: 2 rows become 3.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_cjk_chars"), 3);

  // The title change moved the time, so it is set back before the tags are tested by themselves.
  conn().execute_batch("UPDATE notes SET updated_at = '2000-01-01 00:00:00'");
  update_note_meta(conn(), "n", "明月", R"(["x"])", false);
  EXPECT_NE(text_of("SELECT updated_at FROM notes"), old_time);

  try {
    // An id that matches no row is an error with a fixed text, not a silent update of nothing.
    update_note_meta(conn(), "missing", "t", "[]", false);
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(std::string(e.what()), kNoRowsText);
  }
}

}  // namespace
}  // namespace quillora::db::queries
