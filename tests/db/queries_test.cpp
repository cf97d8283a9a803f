/*
 * Checks the query layer from text rules up to database state. The first group calls pure
 * functions that count words and derive characters, links, tag names and index keys from text. The
 * later groups work on a database from DbFixture: they save notes, links, tags or file
 * fingerprints and read the result back, often with plain SQL so that a fault in a reader cannot
 * hide one in a writer. They build on the text rules, since a saved note carries its word count
 * and its ideographs.
 */
#include "db/queries.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "db/database.h"
#include "support/db_fixture.h"

namespace quillora::db::queries {
namespace {

using testing::DbFixture;

// ---- pure rules ----

TEST(WordCountTest, Cases) {
  struct Case {
    const char* text;
    std::size_t words;
  };
  // Words are runs between Unicode white space. U+00A0, U+3000, U+2029 and U+0085 separate words,
  // the zero-width U+200B does not. Full-width punctuation does not either, so the Chinese line
  // counts as one word. A lone # is a word too: #, Title, second and line make 4.
  const Case cases[] = {
      {"", 0},
      {"  \n one   two \n ", 2},
      {"床前明月光，疑是地上霜。", 1},
      {"a\u00A0b", 2},
      {"a\u200Bb", 1},
      {"# Title\n\nsecond line", 4},
      {"a\u3000b\u2029c\u0085d", 4},
      {"\t\r\v\f", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(word_count(c.text), c.words) << c.text;
}

TEST(CjkCharactersTest, Cases) {
  struct Case {
    const char* text;
    std::vector<std::string> chars;
  };
  // Three ranges count, ends included: U+3400 to U+4DBF, U+4E00 to U+9FFF and U+F900 to U+FAFF.
  // Their neighbours U+33FF, U+4DC0 and U+FB00 stay out, as do kana, Hangul, U+3007 and U+20000.
  // Results are distinct and in code point order, not text order: 月明月 gives 明, 月.
  const Case cases[] = {
      {"", {}},
      {"ひらがな カタカナ 한글 \u3007 \U00020000", {}},
      {"\u3400 \u9FFF \uF900 \uFAFF \u4DBF \u4E00", {"\u3400", "\u4DBF", "\u4E00", "\u9FFF", "\uF900", "\uFAFF"}},
      {"月明月", {"明", "月"}},
      {"\u33FF\u4DC0\u4DFF\uFB00", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(cjk_characters(c.text), c.chars) << c.text;
}

TEST(ExtractWikiLinksTest, Cases) {
  struct Case {
    const char* text;
    std::vector<std::string> links;
  };
  // Alias and heading are cut, the rest is trimmed, and repeats stay. A link must close on its own
  // line and hold no single ] inside, so [[a]b]] is skipped. An empty name is dropped unless a #
  // part follows it: [[#^b1]] yields an empty string, [[|x]] yields nothing. Backticks and a
  // leading ! make no difference.
  const Case cases[] = {
      {"[[Plan]] then [[ Plan ]], [[]] and [[   ]]", {"Plan", "Plan"}},
      {"no links [here] or [[open", {}},
      {"[[a\nb]]", {}},
      {"[[[x]]", {"x"}},
      {"[[a]b]] [[c]]]", {"c"}},
      {"[[x]][[y]]", {"x", "y"}},
      {"[[Plan|Alias]] [[Plan#^b1]] [[Plan#Goals]] ![[Plan]]", {"Plan", "Plan", "Plan", "Plan"}},
      {"[[#^b1]] [[|x]]", {""}},
      {"`[[Plan]]` [[\u3000空白\u3000]]", {"空白"}},
  };
  for (const auto& c : cases) EXPECT_EQ(db::extract_wiki_links(c.text), c.links) << c.text;
}

TEST(NormalizeTagNameTest, Cases) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // The text is trimmed, leading # marks go, then the parts between slashes are trimmed, empty
  // ones skipped and the first two kept. So #Work / Projects / 2024 ends as Work/Projects. A #
  // inside a part stays, and input with no part left gives nullopt.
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

TEST(IndexStateKeyTest, Cases) {
  using Key = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* root;
    const char* file;
    Key key;
  };
  // The key is the normalized root without trailing slashes plus the file's path below it. Letter
  // case is ignored when the two are compared, but the key keeps the root's spelling:
  // c:/notes/Work/a.md under C:/Notes gives C:/Notes and Work/a.md. The match has to end at a
  // folder boundary, so C:/Notes2 is outside, and the root itself has no key.
  const Case cases[] = {
      {R"(\\?\C:\Notes\)", R"(C:\Notes\Work\a.md)", std::pair<std::string, std::string>{"C:/Notes", "Work/a.md"}},
      {"C:/Notes", "c:/notes/Work/a.md", std::pair<std::string, std::string>{"C:/Notes", "Work/a.md"}},
      {"C:/Notes", "C:/Notes2/a.md", std::nullopt},
      {"C:/Notes", "D:/x.md", std::nullopt},
      {"C:/Notes", "C:/Notes", std::nullopt},
      {"/home/u/笔记//", "/home/u/笔记/a.md", std::pair<std::string, std::string>{"/home/u/笔记", "a.md"}},
      {"/home/u/笔记", "/home/u/笔迹/a.md", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(index_state_key(c.root, c.file), c.key) << c.root << " " << c.file;
}

// ---- note rows ----

class NoteRowsTest : public DbFixture {};

TEST_F(NoteRowsTest, PathFormsAddressOneRowThatKeepsIdOrderAndCreation) {
  add_note("first", "A", "one two", R"(C:\Notes\a.md)");
  // Gives the next save something to keep, the old creation time, and something to reset, the
  // trash flag.
  conn().execute_batch("UPDATE notes SET created_at = '2001-01-01 00:00:00', is_trashed = TRUE");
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
  // The orders are now 1, 7 and 3. The new note takes 7 + 1 = 8, whatever the number of rows or
  // the order of the last one added.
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
  // The path is the same, so the row is rewritten, and its old full-text and character entries
  // have to go with the old text.
  add_note("v", "View", "replaced", "/n/v.md");
  EXPECT_EQ(text_of("SELECT content FROM notes WHERE id = 'v'"), "replaced");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'moonlight'"), 0);
  EXPECT_EQ(text_of("SELECT group_concat(character, '') FROM note_cjk_chars WHERE note_id = 'v'"), "");
}

TEST_F(NoteRowsTest, CjkIndexHoldsDistinctIdeographsAndIsReplacedOnReindex) {
  add_note("n", "明月", "明月光", "/n/a.md");
  // Title and content are indexed together with each character once, so 明月 and 明月光 leave three
  // rows, sorted here by code point.
  EXPECT_EQ(text_of("SELECT group_concat(character, '') FROM "
                    "(SELECT character FROM note_cjk_chars WHERE note_id = 'n' ORDER BY character)"),
            "光明月");
  add_note("n", "Latin", "only latin", "/n/a.md");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_cjk_chars"), 0);
  add_note("e", "", "", "/n/e.md");
  EXPECT_EQ(int_of("SELECT word_count FROM notes WHERE id = 'e'"), 0);
}

// ---- wiki links ----

class BacklinksTest : public DbFixture {
 protected:
  BacklinksTest() {
    add_note("src", "Source", "", "C:/Notes/src.md");
    add_note("plan", "Plan", "", "C:/Notes/Work/Plan.md");
    add_note("myplan", "MyPlan", "", "C:/Notes/MyPlan.md");
    add_note("idea", "Idea", "", "C:/Notes/t.md");
    add_note("idea_md", "Idea.MD", "", "C:/Notes/u.md");
    add_note("goals", "Plan#Goals", "", "C:/Notes/g.md");
    add_note("gone", "Gone", "", "C:/Notes/gone.md");
    add_note("gonefile", "x", "", "C:/Notes/Gonefile.md");
    add_note("moon", "y", "", "C:/Notes/诗集/明月.md");
    add_note("nested", "z", "", "C:/Notes/Plan.md/Deep.md");
    trash_note("gone");
    trash_note("gonefile");
  }
  std::vector<std::string> targets_of(const std::string& source) {
    SQLite::Statement stmt(conn().sqlite(),
                           "SELECT target_note_id FROM backlinks WHERE source_note_id = ?1 ORDER BY id");
    stmt.bind(1, source);
    std::vector<std::string> out;
    while (stmt.executeStep()) out.push_back(stmt.getColumn(0).getString());
    return out;
  }
};

TEST_F(BacklinksTest, ResolutionCases) {
  struct Case {
    const char* link;
    std::vector<std::string> targets;
  };
  const Case cases[] = {
      {"Plan", {"plan"}},
      {"Plan#^b1", {"plan"}},
      {"#^b1", {"src"}},
      {R"(Work\Plan)", {"plan"}},
      {"work/plan.MD", {"plan"}},
      {"Idea", {"idea"}},
      {"Idea.md", {"idea"}},
      {"Idea.MD", {"idea_md"}},
      {"Nowhere/Idea", {}},
      {"Plan|Alias", {"plan"}},
      {"Plan#Goals", {"plan"}},
      {"#Goals", {"src"}},
      {"Plan#Goals|Alias", {"plan"}},
      {"Gone", {"gone"}},      // title lookup includes trashed notes
      {"Gonefile", {}},        // path lookup does not
      {"Missing", {}},
      {"明月", {"moon"}},
      {"诗集/明月", {"moon"}},
      {"集/明月", {}},         // a suffix must start at a folder boundary
      {"Plan.md/deep", {"nested"}},
  };
  for (const auto& c : cases) {
    update_backlinks(conn(), "src", {c.link});
    EXPECT_EQ(targets_of("src"), c.targets) << c.link;
  }
}

TEST_F(BacklinksTest, AmbiguousPathProducesNoRowEvenWithAMatchingTitle) {
  // Two active paths now end in /Plan.md. The path step finds both and gives up without trying the
  // title, so neither copy of the link makes a row.
  add_note("plan2", "Other", "", "C:/B/Plan.md");
  update_backlinks(conn(), "src", {"Plan", "Plan"});
  EXPECT_TRUE(targets_of("src").empty());
}

TEST_F(BacklinksTest, DuplicateLinksGiveTwoRowsAndAnEmptySaveKeepsIncomingRows) {
  update_backlinks(conn(), "src", db::extract_wiki_links("[[Plan]] and [[ Plan ]]"));
  EXPECT_EQ(targets_of("src"), (std::vector<std::string>{"plan", "plan"}));
  update_backlinks(conn(), "plan", {"Source"});
  update_backlinks(conn(), "src", {});
  EXPECT_TRUE(targets_of("src").empty());
  EXPECT_EQ(targets_of("plan"), (std::vector<std::string>{"src"}));
}

// ---- listings and metadata ----

class ListingTest : public DbFixture {
 protected:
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
  // _ and % are wildcards in SQL LIKE: a pattern built from the bare folder name would let a_b
  // match axb and 100% match 100x.
  add_note("e", "e", "", "C:/Notes/a_b/e.md");
  add_note("f", "f", "", "C:/Notes/axb/f.md");
  add_note("p", "p", "", "C:/Notes/100%/p.md");
  add_note("q", "q", "", "C:/Notes/100x/q.md");
  add_note("t", "t", "", "C:/Notes/Work/trashed.md");
  trash_note("t");
  conn().execute_batch(
      "INSERT INTO notes (id, title, file_path, note_order) VALUES ('g', 'g', 'C:\\Notes\\Work\\g.md', 99)");

  struct Case {
    const char* folder;
    std::vector<std::string> ids;
  };
  // Work leaves out Workshop, the lower-case work and the trashed note, but includes Sub, since
  // the listing goes below the folder. Wor begins two folder names but is no whole folder, so it
  // lists nothing.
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
    // The expected first two ids, or fewer. The limit has to cut after sorting, so Work gives a
    // and b; g has order 99 and comes last.
    const std::vector<std::string> head(c.ids.begin(), c.ids.begin() + std::min<std::size_t>(c.ids.size(), 2));
    EXPECT_EQ(ids(list_notes_in_folder(conn(), c.folder, 2)), head) << c.folder;
  }
}

// A note's path and times sit behind its content in the row: the listings
// must not walk the notes' text, or a large library reads its whole body
// before the first row shows.
TEST_F(ListingTest, ListingsDoNotReadNoteContent) {
  // 200 notes of 16,384 bytes hold 3,276,800 bytes. A text of this size does not fit in one 4 KiB
  // page, so SQLite continues it on overflow pages.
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
    auto fresh = db::open(db_path());  // an empty page cache
    int misses = 0, high = 0;
    // The last argument 1 resets the counter, so pages read while opening are not charged to the
    // listing; the second call reads it without a reset.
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
  // Pinned notes come first, by order 5 then 9. Among the rest the NULL order reads as 0 and
  // precedes 1, and the two notes of order 2 are split by updated_at, so the newer late precedes
  // early.
  auto items = list_active_notes(conn());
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
    SQLite::Statement row(conn().sqlite(), std::string(kNoteListColumns) + "WHERE id = ?1");
    row.bind(1, id);
    ASSERT_TRUE(row.executeStep());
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

TEST(NoteMetadataMergeTest, StoredValuesThatAreNoObjectStartAfreshOrAreRefused) {
  const Json members = {{"b", 1}, {"a", {{"z", 1}, {"y", 2}}}};
  struct Case {
    std::optional<std::string> stored;
    const char* merged;  // nullptr: refused when the stored value must be an object
  };
  // A stored object keeps its own keys unless a new member has the same one: b changes from 0 to
  // 1, keep stays. For a key stored twice the last value is used. In the rows with nullptr there
  // is no object to merge into: start_afresh yields just the new members, must_be_object throws.
  const Case cases[] = {
      {"{}", R"({"a":{"y":2,"z":1},"b":1})"},
      {R"({"keep":[3],"b":0})", R"({"a":{"y":2,"z":1},"b":1,"keep":[3]})"},
      {R"({"k":1,"k":2})", R"({"a":{"y":2,"z":1},"b":1,"k":2})"},
      {"not json", nullptr},
      {"[1]", nullptr},
      {"\xEF\xBB\xBF{}", nullptr},
      {std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    const std::string label = c.stored.value_or("(not text)");
    const std::string fresh = merged_note_metadata(c.stored, members, StoredMetadata::start_afresh);
    EXPECT_EQ(fresh, c.merged ? c.merged : R"({"a":{"y":2,"z":1},"b":1})") << label;
    if (c.merged) {
      EXPECT_EQ(merged_note_metadata(c.stored, members, StoredMetadata::must_be_object), c.merged) << label;
    } else {
      EXPECT_THROW(merged_note_metadata(c.stored, members, StoredMetadata::must_be_object), DbError) << label;
    }
  }
}

TEST_F(ListingTest, MetadataReadSeesNullAsEmptyAndOtherClassesAsNoText) {
  add_note("n", "T", "", "/n/a.md");
  // An unknown id reads like an empty object, so this call does not tell a missing note from one
  // without metadata.
  EXPECT_EQ(read_note_metadata(conn(), "missing"), "{}");
  conn().execute_batch("UPDATE notes SET metadata = NULL");
  EXPECT_EQ(read_note_metadata(conn(), "n"), "{}");
  conn().execute_batch("UPDATE notes SET metadata = X'7B7D'");  // the bytes of "{}", as a BLOB
  EXPECT_EQ(read_note_metadata(conn(), "n"), std::nullopt);
  conn().execute_batch("UPDATE notes SET updated_at = '2000-01-01 00:00:00'");
  write_note_metadata(conn(), "n", R"({"x":1})");
  EXPECT_EQ(read_note_metadata(conn(), "n"), R"({"x":1})");
  EXPECT_EQ(note_meta_by_id(conn(), "n")->updated_at, "2000-01-01 00:00:00");
}

TEST_F(ListingTest, NotesByIdsIncludesTrashedAndSkipsUnknown) {
  add_note("a", "A", "", "/n/a.md");
  add_note("b", "B", "", "/n/b.md");
  trash_note("b");
  EXPECT_TRUE(notes_by_ids(conn(), {}).empty());
  // Trashed b is returned, a comes once although asked for twice, and zzz is left out without an
  // error. The ids are sorted before the comparison, so this check does not depend on row order.
  auto rows = notes_by_ids(conn(), {"b", "a", "a", "zzz"});
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::string> got{rows[0].id, rows[1].id};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

// The graph's reader gives what the pairs statement and the id-list
// statement give: the same distinct pairs between active notes, in the order
// of the pairs statement's plan without statistics, then each linked note
// once in the id-list statement's order; links from or to a trashed note,
// repeats and self-links included, and contents long enough to overflow
// their pages.
TEST_F(ListingTest, LinkGraphIsThePairsAndTheirNotes) {
  const std::string long_text(9000, 'x');
  for (int i = 0; i < 40; ++i) {
    // Steps of 17 modulo 40 reach each number once in a shuffled order: i = 12 makes n4, i = 19
    // makes n3, i = 33 makes n1. Row order and id order thus differ and cannot be confused.
    const std::string id = "n" + std::to_string((i * 17) % 40);
    add_note(id, "标题 " + std::to_string(i), i % 3 ? long_text : "", "/n/" + std::to_string(i) + ".md");
  }
  trash_note("n5");
  trash_note("n12");
  // Few links (the id-list statement looks each id up) and many (it scans).
  auto check = [&](const std::string& links) -> std::vector<BacklinkPair> {
    conn().execute_batch("DELETE FROM backlinks; INSERT INTO backlinks (source_note_id, target_note_id) VALUES " + links);
    // The pairs statement's rows in the order its plan without statistics
    // gives them (active sources by row, then targets).
    std::vector<BacklinkPair> pairs;
    SQLite::Statement ordered(conn().sqlite(),
                              "SELECT DISTINCT b.source_note_id, b.target_note_id FROM backlinks b "
                              "JOIN notes src ON src.id = b.source_note_id JOIN notes tgt ON tgt.id = b.target_note_id "
                              "WHERE src.is_trashed = FALSE AND tgt.is_trashed = FALSE "
                              "ORDER BY src.rowid, b.target_note_id");
    while (ordered.executeStep()) pairs.push_back({ordered.getColumn(0).getString(), ordered.getColumn(1).getString()});
    const auto as_read = backlink_pairs(conn());
    // is_permutation below reads as many elements of pairs as as_read has, so unequal sizes must
    // leave here. ASSERT_EQ cannot be used, because it returns without a value and this lambda
    // returns a vector.
    if (as_read.size() != pairs.size()) {
      ADD_FAILURE() << as_read.size() << " pairs read, " << pairs.size() << " ordered";
      return {};
    }
    EXPECT_TRUE(std::is_permutation(as_read.begin(), as_read.end(), pairs.begin(),
                                    [](const BacklinkPair& a, const BacklinkPair& b) {
                                      return a.source_id == b.source_id && a.target_id == b.target_id;
                                    }));
    // Ids in order of first appearance, source before target; the linear search keeps that order.
    // The pairs n3 to n7, n7 to n3 and n1 to n1 give n3, n7, n1.
    std::vector<std::string> first_seen;
    for (const auto& pair : pairs) {
      for (const auto* id : {&pair.source_id, &pair.target_id})
        if (std::find(first_seen.begin(), first_seen.end(), *id) == first_seen.end()) first_seen.push_back(*id);
    }
    const auto notes = notes_by_ids(conn(), first_seen);

    std::vector<BacklinkPair> edges;
    std::vector<NoteRef> nodes;
    each_link_graph_part(
        conn(), [&](std::string_view s, std::string_view t) { edges.push_back({std::string(s), std::string(t)}); },
        [&](std::string_view id, std::string_view title, std::string_view path) {
          nodes.push_back({std::string(id), std::string(title), std::string(path)});
        });
    EXPECT_EQ(edges.size(), pairs.size());
    for (std::size_t i = 0; i < std::min(edges.size(), pairs.size()); ++i) {
      EXPECT_EQ(edges[i].source_id, pairs[i].source_id) << i;
      EXPECT_EQ(edges[i].target_id, pairs[i].target_id) << i;
    }
    EXPECT_EQ(nodes.size(), notes.size());
    for (std::size_t i = 0; i < std::min(nodes.size(), notes.size()); ++i) {
      EXPECT_EQ(nodes[i].id, notes[i].id) << i;
      EXPECT_EQ(nodes[i].title, notes[i].title) << i;
      EXPECT_EQ(nodes[i].file_path, notes[i].file_path) << i;
    }
    EXPECT_TRUE(std::none_of(nodes.begin(), nodes.end(), [](const NoteRef& n) { return n.id == "n5" || n.id == "n12"; }));
    return edges;
  };
  // More linked notes than the connection takes marks: read in row order, no failure.
  {
    conn().execute_batch("DELETE FROM backlinks; INSERT INTO backlinks (source_note_id, target_note_id) VALUES "
                         "('n1','n2'),('n3','n4'),('n6','n7')");
    // Four marks are too few for the six linked notes. The old limit returned here is restored
    // straight after the read, as the remaining checks use the same connection.
    const int limit = sqlite3_limit(conn().handle(), SQLITE_LIMIT_VARIABLE_NUMBER, 4);
    std::vector<std::string> ids;
    each_link_graph_part(
        conn(), [](std::string_view, std::string_view) {},
        [&](std::string_view id, std::string_view, std::string_view) { ids.emplace_back(id); });
    sqlite3_limit(conn().handle(), SQLITE_LIMIT_VARIABLE_NUMBER, limit);
    std::vector<std::string> by_row = ids;
    const auto rowid = [&](const std::string& id) {
      SQLite::Statement q(conn().sqlite(), "SELECT rowid FROM notes WHERE id = ?1");
      q.bind(1, id);
      q.executeStep();
      return q.getColumn(0).getInt64();
    };
    std::sort(by_row.begin(), by_row.end(), [&](const auto& a, const auto& b) { return rowid(a) < rowid(b); });
    // by_row is a sorted copy of ids, so comparing the two would also pass for an empty or short
    // result; the count rules that out. The expected order is n4, n3, n2, n7, n1, n6.
    EXPECT_EQ(ids.size(), 6u);
    EXPECT_EQ(ids, by_row);
  }
  // The repeat counts once, the link from trashed n5 is dropped, and n3 to n7 is distinct from n7
  // to n3; with the self-link that makes three.
  const auto few = check("('n7','n3'),('n7','n3'),('n3','n7'),('n5','n3'),('n1','n1')");
  EXPECT_EQ(few.size(), 3u);
  std::string many = "('n1','n1'),('n1','n1'),('n5','n4'),('n4','n5'),('n12','n12')";
  // The source number comes back after 40 steps, while the target moves on by 440 + 8, which is 8
  // modulo 40. Each source thus gets three different targets, and the 120 links hold no repeat
  // among themselves.
  for (int i = 0; i < 120; ++i)
    many += ",('n" + std::to_string((i * 7) % 40) + "','n" + std::to_string((i * 11 + i / 5) % 40) + "')";
  const auto edges = check(many);
  EXPECT_EQ(std::count_if(edges.begin(), edges.end(),
                          [](const BacklinkPair& e) { return e.source_id == "n1" && e.target_id == "n1"; }),
            1);
}

TEST_F(ListingTest, MetadataColumnsParseLeniently) {
  add_note("n", "T", "x y", "/n/a.md");
  struct Case {
    const char* tags;
    const char* metadata;
    std::vector<std::string> tag_list;
    std::optional<std::string> summary;
  };
  // Unusable values count as absent. One tag that is not a string empties the whole tag list. A
  // summary is kept untrimmed as long as it holds more than blanks; a number, a blank text or
  // metadata that is no object gives no summary.
  const Case cases[] = {
      {R"(["a","b"])", R"({"ai_summary":" word "})", {"a", "b"}, " word "},
      {"not json", R"({"ai_summary":"   "})", {}, std::nullopt},
      {"{}", R"({"ai_summary":3})", {}, std::nullopt},
      {R"(["a",1])", "[1]", {}, std::nullopt},
      {nullptr, nullptr, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SQLite::Statement upd(conn().sqlite(), "UPDATE notes SET tags = ?1, metadata = ?2");
    if (c.tags) upd.bind(1, c.tags); else upd.bind(1);
    if (c.metadata) upd.bind(2, c.metadata); else upd.bind(2);
    upd.exec();
    auto meta = note_meta_by_id(conn(), "n");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->tags, c.tag_list) << (c.tags ? c.tags : "NULL");
    EXPECT_EQ(meta->ai_summary, c.summary) << (c.metadata ? c.metadata : "NULL");
    EXPECT_EQ(meta->word_count, 2u);
  }
  EXPECT_EQ(note_meta_by_id(conn(), "missing"), std::nullopt);
}

TEST_F(ListingTest, UnreadableRowFailsTheWholeListing) {
  add_note("a", "A", "", "/n/a.md");
  add_note("b", "B", "", "/n/b.md");
  // 4294967296 is 2^32, one more than an unsigned 32-bit number holds. Row a is readable, yet the
  // listing throws and returns no partial result.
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
  conn().execute_batch("UPDATE notes SET updated_at = '2000-01-01 00:00:00', tags = '[]'");

  // Only the pin changes, so the time stays. The index holds 月 from the title and 光 from the
  // content.
  update_note_meta(conn(), "n", "月", "[]", true);
  EXPECT_EQ(text_of("SELECT updated_at FROM notes"), old_time);
  EXPECT_EQ(int_of("SELECT is_pinned FROM notes"), 1);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_cjk_chars"), 2);

  // A new title moves the time and brings the character index up to date: 明, 月 and 光.
  update_note_meta(conn(), "n", "明月", "[]", true);
  EXPECT_NE(text_of("SELECT updated_at FROM notes"), old_time);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_cjk_chars"), 3);

  // Back to the old time, or the title change above would hide whether new tags move it.
  conn().execute_batch("UPDATE notes SET updated_at = '2000-01-01 00:00:00'");
  update_note_meta(conn(), "n", "明月", R"(["x"])", false);
  EXPECT_NE(text_of("SELECT updated_at FROM notes"), old_time);

  try {
    update_note_meta(conn(), "missing", "t", "[]", false);
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(std::string(e.what()), kNoRowsText);
  }
}

TEST_F(ListingTest, RemovalFindsBackslashRowsAndDeletesItsCompanions) {
  conn().execute_batch(
      "INSERT INTO notes (id, title, content, file_path) VALUES ('w', '明', '', 'C:\\Notes\\Work\\a.md')");
  add_note("other", "o", "", "/n/o.md");
  index_cjk_chars(conn(), "w", "明", "");
  // The link a reaches w through its file name, as the title of w is 明, and w links back to other.
  // Both rows must go although only w is removed.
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

TEST_F(ListingTest, BacklinkListingsShowActiveNotesOnly) {
  add_note("t", "Target", "", "/n/Target.md");
  add_note("s1", "S1", "", "/n/s1.md");
  add_note("s2", "S2", "", "/n/s2.md");
  update_backlinks(conn(), "s1", {"Target", "Target"});
  update_backlinks(conn(), "s2", {"Target"});
  EXPECT_EQ(backlinks_of(conn(), "t").size(), 3u);  // no DISTINCT
  EXPECT_EQ(backlink_pairs(conn()).size(), 2u);
  trash_note("s2");
  EXPECT_EQ(backlinks_of(conn(), "t").size(), 2u);
  EXPECT_EQ(backlinks_of(conn(), "t")[0].context, "");
  EXPECT_EQ(backlink_pairs(conn()).size(), 1u);
  trash_note("t");
  EXPECT_TRUE(backlinks_of(conn(), "t").empty());
  EXPECT_TRUE(backlink_pairs(conn()).empty());
}

// ---- tags ----

class TagsTest : public DbFixture {};

TEST_F(TagsTest, FindOrCreateAndRenameIgnoreAsciiCase) {
  auto work = find_or_create_tag(conn(), "work", "#111111");
  // Normalized to Work, which equals work when case is ignored; the stored name and colour win
  // over the new ones.
  auto again = find_or_create_tag(conn(), " #Work ", "#222222");
  EXPECT_EQ(again.id, work.id);
  EXPECT_EQ(again.name, "work");
  EXPECT_EQ(again.color, "#111111");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM tags"), 1);

  auto other = find_or_create_tag(conn(), "other", "#333333");
  EXPECT_EQ(other.id, conn().last_insert_rowid());
  // WORK is taken by the first tag when case is ignored, so the rename fails and the row is
  // unchanged. The same name is allowed for work itself, which only changes its spelling.
  EXPECT_THROW(rename_tag_row(conn(), other.id, "WORK", "#333333"), DbError);
  EXPECT_EQ(text_of("SELECT name FROM tags WHERE id = " + std::to_string(other.id)), "other");
  rename_tag_row(conn(), work.id, "WORK", "#444444");
  EXPECT_EQ(text_of("SELECT name || color FROM tags WHERE id = " + std::to_string(work.id)), "WORK#444444");
  rename_tag_row(conn(), 999, "free", "#000000");  // no row: no error

  try {
    // Nothing is left of the name once blanks and # are gone, which is an error and not a tag with
    // an empty name.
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
  // A second identical link is ignored, so three rows remain: two for a and one for z.
  add_note_tag(conn(), "a", beta.id);
  add_note_tag(conn(), "a", alpha.id);
  add_note_tag(conn(), "z", old.id);
  trash_note("z");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_tags"), 3);

  try {
    // The foreign key is enforced on this connection; the extended code tells this failure from
    // other constraint errors.
    add_note_tag(conn(), "no-such-note", beta.id);
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(e.extended_code, SQLITE_CONSTRAINT_FOREIGNKEY);
  }

  std::vector<std::string> names;
  for (const auto& t : list_tags(conn())) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "old"}));
  // note_tags_of also answers for a trashed note, while the two overall listings leave it out.
  // That leaves the two pairs of a, and no count for old.
  EXPECT_EQ(note_tags_of(conn(), "z").size(), 1u);
  auto pairs = all_note_tags(conn());
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].tag.name, "Alpha");
  auto counts = tag_note_counts(conn());
  EXPECT_EQ(counts.size(), 2u);
  for (const auto& c : counts) EXPECT_NE(c.tag_id, old.id);

  conn().execute_batch("UPDATE tags SET color = NULL WHERE name = 'old'");
  EXPECT_THROW(list_tags(conn()), DbError);
}

// ---- index fingerprints ----

class FingerprintTest : public DbFixture {
 protected:
  std::filesystem::path write(const std::string& rel, const std::string& bytes) {
    auto p = dir() / "notes" / rel;
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the bytes are written out
    // before a size or time is read.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  void set_mtime(const std::filesystem::path& p, long sec, long nsec) {
    timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  std::filesystem::path root() const { return dir() / "notes"; }
};

TEST_F(FingerprintTest, RecordsOneRowPerExactKeyAndRefreshesIt) {
  auto file = write("Work/a.md", "hello");
  set_mtime(file, 1700000000, 123);
  record_index_state(conn(), root(), file, "hello");
  // The size is the 5 bytes of hello; the time is in nanoseconds, 1700000000 * 10^9 + 123.
  EXPECT_EQ(text_of("SELECT root_path || '|' || rel_path || '|' || file_size || '|' || modified_ns || '|' "
                    "|| index_version FROM note_index_state"),
            root().string() + "|Work/a.md|5|1700000000000000123|" + std::to_string(kIndexVersion));
  EXPECT_EQ(text_of("SELECT content_hash FROM note_index_state"),
            "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_TRUE(index_state_current(conn(), root(), file));

  std::ofstream(file, std::ios::binary) << "hello!!";
  // Root and relative path are the same, so the row is refreshed with the new size 7 and no second
  // one is added.
  record_index_state(conn(), root(), file, "hello!!");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_index_state"), 1);
  EXPECT_EQ(int_of("SELECT file_size FROM note_index_state"), 7);

  // The relative path keeps its case in the key, so work/A.md gets a row beside Work/a.md.
  auto twin = write("work/A.md", "hello!!");
  record_index_state(conn(), root(), twin, "hello!!");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_index_state"), 2);
}

TEST_F(FingerprintTest, CurrencyFollowsSizeTimeAndVersionNotContent) {
  auto file = write("a.md", "abc");
  set_mtime(file, 1700000000, 0);
  record_index_state(conn(), root(), file, "abc");
  EXPECT_TRUE(index_state_current(conn(), root(), file));

  std::ofstream(file, std::ios::binary) << "xyz";  // same size
  // With the size unchanged and the time put back, the new content goes unnoticed.
  set_mtime(file, 1700000000, 0);
  EXPECT_TRUE(index_state_current(conn(), root(), file));

  set_mtime(file, 1700000001, 0);
  EXPECT_FALSE(index_state_current(conn(), root(), file));

  // Recorded afresh so that size and time match again; otherwise the next check would be false
  // because of the time and prove nothing about the version.
  record_index_state(conn(), root(), file, "xyz");
  conn().execute_batch("UPDATE note_index_state SET index_version = 1");
  EXPECT_FALSE(index_state_current(conn(), root(), file));

  set_mtime(file, -5, 0);  // before the epoch
  // A time before 1970 is stored as 0 and not as a negative number.
  record_index_state(conn(), root(), file, "xyz");
  EXPECT_EQ(int_of("SELECT modified_ns FROM note_index_state"), 0);
}

TEST_F(FingerprintTest, MissingFilesAndFilesOutsideTheRootRecordNothing) {
  auto outside = dir() / "elsewhere.md";
  std::ofstream(outside) << "x";
  // The first file has no key under the root, and gone.md has no size or time to take. Both calls
  // return without an error.
  record_index_state(conn(), root(), outside, "x");
  record_index_state(conn(), root(), root() / "gone.md", "x");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_index_state"), 0);
  EXPECT_FALSE(index_state_current(conn(), root(), outside));
  EXPECT_FALSE(index_state_current(conn(), root(), root() / "gone.md"));
}

}  // namespace
}  // namespace quillora::db::queries
