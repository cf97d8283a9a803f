/*
 * Exercises search_notes against a real SQLite database: which notes a query finds, their scores,
 * order and snippets, how many come back, and which queries are refused. Each test stores notes
 * through add_note or through bulk SQL, runs the search on the fixture's connection and compares
 * the hits with hand-worked values or with a second way of computing them. Bulk inserts fill
 * note_cjk_chars themselves, after the notes they read from. Two tests also count the SQL
 * statements run, through a SQLite trace callback that points at a local counter and is removed
 * before the test ends.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/database.h"
#include "core/text.h"
#include "db/search.h"
#include "support/db_fixture.h"
#include "core/note_text.h"

namespace quillora::db::queries {
namespace {

using testing::DbFixture;

class SearchTest : public DbFixture {
 protected:
  // Keying by id throws away the ranking, so a test that cares about order has to call
  // search_notes itself. If an id came back twice, emplace would keep the first hit.
  std::map<std::string, NoteSearchHit> hits_by_id(std::string_view query) {
    std::map<std::string, NoteSearchHit> out;
    for (auto& hit : search_notes(conn(), query)) out.emplace(hit.id, hit);
    return out;
  }
  // The ids come out in byte order, because they are read from the map. Expected lists must be
  // written in that order, whatever the scores are.
  std::vector<std::string> ids(std::string_view query) {
    std::vector<std::string> out;
    for (const auto& [id, hit] : hits_by_id(query)) out.push_back(id);
    return out;
  }
  // The word strategy's own score for a note, read straight from the index.
  double word_score(const std::string& match, const std::string& id) {
    // SQLite's bm25() gives better matches a lower number, so the sign is flipped to make higher
    // mean better. The weights 8.0 and 1.0 apply to the first and second index columns. They have
    // to agree with those the search uses, or the score comparison in the merge test fails.
    SQLite::Statement stmt(conn().sqlite(),
                           "SELECT -bm25(notes_fts, 8.0, 1.0) FROM notes n JOIN notes_fts "
                           "ON n.rowid = notes_fts.rowid WHERE notes_fts MATCH ?1 AND n.id = ?2");
    stmt.bind(1, match);
    stmt.bind(2, id);
    // ASSERT_TRUE cannot be used here because it returns without a value, and this function
    // returns a double.
    EXPECT_TRUE(stmt.executeStep());
    return stmt.getColumn(0).getDouble();
  }
};

// Each query in the loop consists of nothing but quotes, brackets or operator characters, or is
// empty to begin with.
TEST_F(SearchTest, QueriesEmptyAfterSanitisingRunNoStatement) {
  add_note("a", "A", "text", "/n/a.md");
  int statements = 0;
  // Tracing starts after add_note, so the statements that store the note are not counted.
  sqlite3_trace_v2(
      conn().handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* count, void*, void*) {
        ++*static_cast<int*>(count);
        return 0;
      },
      &statements);
  for (const char* q : {"", "\"", "()", "*+-^~"}) EXPECT_TRUE(search_notes(conn(), q).empty()) << q;
  EXPECT_EQ(statements, 0);
  // The callback holds the address of a local variable while the connection belongs to the
  // fixture, so it is removed before the variable goes out of scope. The blank query after it is
  // checked for its empty result only, not for its statement count.
  sqlite3_trace_v2(conn().handle(), 0, nullptr, nullptr);
  EXPECT_TRUE(search_notes(conn(), "   ").empty());
}

// One set of notes serves all the queries, so each expected list also shows that the other notes
// stay out. A note added here must not contain any of the other queries by accident.
TEST_F(SearchTest, StrategiesByQueryShape) {
  add_note("xray", "Scan", "an xray machine", "/n/1.md");
  add_note("dash", "Dash", "an x-ray image", "/n/2.md");
  add_note("sand", "Beach", "sand and stone", "/n/3.md");
  add_note("ab", "Sub", "xaby", "/n/4.md");
  add_note("quote", "Q", "say \"hi\" there", "/n/5.md");
  add_note("poem", "静夜思", "床前明月光", "/n/6.md");
  add_note("mixed", "版本", "版本A明细", "/n/7.md");
  add_note("binned", "Old", "an xray archive", "/n/8.md");
  // This note holds the word xray just as the first one does, so its absence from the x-ray result
  // shows that trashed notes are left out.
  trash_note("binned");
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  };
  // The ids in a row are in alphabetical order, not ranked: "dash" stands before "xray" because
  // ids() sorts them.
  const Case cases[] = {
      {"x-ray", {"dash", "xray"}},    // word xray, substring x-ray
      {"AND", {"sand"}},              // no valid expression, but a substring
      {"ab", {}},                     // too short for trigrams, no ideographs
      {"\"\"hi\" there\"", {"quote"}},  // outer quotes dropped, inner kept for the phrase
      {"明月光", {"poem"}},           // three characters: substring
      {"月", {"poem"}},               // one character: CJK index
      {"a明", {"mixed"}},             // letters compare after lower-casing
      {"{unbalanced", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.query), c.ids) << c.query;
}

// The three scores come from where the phrase stands: 120 when the title equals the query, 100
// when the title merely contains it, 45 when only the content does. The note "apart" holds both
// characters, but with others between them, and must not be found.
TEST_F(SearchTest, CjkHitsScoreByTitleAndRequireTheCharactersTogether) {
  add_note("exact", "明月", "无关", "/n/1.md");
  add_note("contains", "明月夜", "无关", "/n/2.md");
  add_note("body", "无关", "举头望明月", "/n/3.md");
  add_note("apart", "无关", "明天的月亮", "/n/4.md");
  add_note("trashed", "明月", "明月", "/n/5.md");
  trash_note("trashed");
  auto hits = hits_by_id("明月");
  // Five notes are stored, and "apart" and "trashed" drop out. The assertion stops the test here
  // on a wrong count, since the lookups below would insert empty hits for missing ids, and front()
  // and back() need a non-empty result.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits["exact"].score, 120.0);
  EXPECT_EQ(hits["contains"].score, 100.0);
  EXPECT_EQ(hits["body"].score, 45.0);
  EXPECT_EQ(hits["exact"].snippet, "/n/1.md");  // found only in the title
  EXPECT_EQ(hits["body"].snippet, "举头望明月");
  // Searched again for the plain vector, because the map above has lost the ranking.
  auto ordered = search_notes(conn(), "明月");
  EXPECT_EQ(ordered.front().id, "exact");
  EXPECT_EQ(ordered.back().id, "body");
}

// The snippet keeps up to 32 characters before the match. With 40 in front, 8 are cut and an
// ellipsis marks the cut; with exactly 32 nothing is cut and no ellipsis appears. Both snippets
// then run 32 + 2 + 76 = 110 characters. The remaining 124 of the 200 trailing letters are dropped
// without a mark. The counts are in characters: the two ideographs take six bytes in UTF-8.
TEST_F(SearchTest, CjkSnippetWindowAroundTheMatch) {
  std::string far = std::string(40, 'x') + "明月" + std::string(200, 'y');
  std::string near = std::string(32, 'x') + "明月" + std::string(200, 'y');
  add_note("far", "t", far, "/n/far.md");
  add_note("near", "u", near, "/n/near.md");
  auto hits = hits_by_id("明月");
  EXPECT_EQ(hits["far"].snippet, "\u2026" + std::string(32, 'x') + "明月" + std::string(76, 'y'));
  EXPECT_EQ(hits["near"].snippet, std::string(32, 'x') + "明月" + std::string(76, 'y'));
}

TEST_F(SearchTest, MergeKeepsWordHitsUnlessCjkScoresHigher) {
  add_note("both", "明月", "明月 apples", "/n/1.md");
  add_note("fruit", "Fruit", "red apples", "/n/2.md");
  // The title equals the query, which gives the fixed score of 120. The absent mark tags show that
  // the snippet comes from the CJK hit too, so the winning hit replaces the word hit as a whole
  // rather than lending it a score.
  auto cjk = hits_by_id("明月");
  EXPECT_EQ(cjk["both"].score, 120.0);  // beats the word strategy's bm25 score
  EXPECT_EQ(cjk["both"].snippet.find("<mark>"), std::string::npos);

  // No ideograph in this query, so the word and substring strategies compete for the same note.
  // The score must equal the one read straight from the index, and the marked snippet must be the
  // word strategy's.
  auto words = hits_by_id("apples");
  EXPECT_DOUBLE_EQ(words["fruit"].score, word_score("apples", "fruit"));  // not the substring's
  EXPECT_NE(words["fruit"].snippet.find("<mark>apples</mark>"), std::string::npos);
}

TEST_F(SearchTest, FrequentCharactersFindTheSameHits) {
  // Both characters occur in many notes, which changes how candidates are
  // gathered; the hits must not change. The filler notes are older, so the
  // hits are among the newest candidates.
  conn().execute_batch(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1600) "
      "INSERT INTO notes (id, title, content, file_path, updated_at) "
      "SELECT 'f' || x, 'f', '明 月', '/n/f' || x || '.md', '2000-01-01 00:00:00' FROM c;"
      "INSERT INTO note_cjk_chars (character, note_id) SELECT '明', id FROM notes;"
      "INSERT INTO note_cjk_chars (character, note_id) SELECT '月', id FROM notes;");
  // Added after the batch, whose index rows are taken from every note in the table at that moment.
  // The filler holds the two characters with a space between them, so it fills the index without
  // matching the phrase.
  for (int i = 0; i < 8; ++i) {
    std::string id = "hit" + std::to_string(i);
    add_note(id, id, "举头望明月", "/n/" + id + ".md");
  }
  add_note("gone", "gone", "明月", "/n/gone.md");
  trash_note("gone");
  std::vector<std::string> expected;
  // With a single digit at the end, counting order and the sorted order of ids() agree. Ten or
  // more hits would put "hit10" before "hit2".
  for (int i = 0; i < 8; ++i) expected.push_back("hit" + std::to_string(i));
  EXPECT_EQ(ids("明月"), expected);
}

// The newer notes pass a test on single characters but not on the phrase. If the candidate limit
// were applied before the phrase is checked, they could use up the places and hide the older notes
// that really match.
TEST_F(SearchTest, CjkPhraseNotesAreFoundBehindManyNewerNotesHoldingTheCharactersApart) {
  // `count` notes with this content, updated at `when`, indexed by the characters they hold.
  const auto fill = [&](const std::string& prefix, int count, const std::string& content, const std::string& chars,
                        const std::string& when) {
    conn().execute_batch(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(count) + ") "
        "INSERT INTO notes (id, title, content, file_path, updated_at) SELECT '" + prefix + "' || x, 't', '" +
        content + "', '/n/" + prefix + "' || x || '.md', '" + when + "' FROM c;");
    for (const char* c : {"明", "月"}) {
      if (chars.find(c) == std::string::npos) continue;
      // The prefix keeps a second call from indexing the notes of the first again, so no prefix
      // may be the beginning of another.
      conn().execute_batch("INSERT INTO note_cjk_chars (character, note_id) SELECT '" + std::string(c) +
                           "', id FROM notes WHERE id LIKE '" + prefix + "%';");
    }
  };
  struct Case {
    const char* label;
    int apart;  // newer notes with both characters apart (past 5000 the frequent path is taken)
    int phrase;  // older notes with the phrase
    const char* query;
    const char* phrase_content;
    std::size_t found;
  };
  // In the first three rows all 30 phrase notes must be found. The last has 100 of them, more than
  // a result may hold, so the count stops at kSearchLimit.
  const Case cases[] = {
      {"joined candidates", 300, 30, "明月", "举头望明月", 30},
      {"walked candidates", 5100, 30, "明月", "举头望明月", 30},
      {"letters beside an ideograph", 300, 30, "a明", "版本A明细", 30},
      {"more phrase notes than the result holds", 300, 100, "明月", "明月几时有", kSearchLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    conn().execute_batch("DELETE FROM note_cjk_chars; DELETE FROM notes;");
    conn().execute_batch("BEGIN");
    // For the query with a letter, the decoy text also contains that letter, away from the
    // ideograph. It therefore holds every part of the query and fails only because the parts are
    // not adjacent.
    fill("apart", c.apart, std::string(c.query) == "a明" ? "明天 a 月亮" : "明天的月亮", "明月", "2020-01-01 00:00:00");
    fill("phrase", c.phrase, c.phrase_content, "明月", "2000-01-01 00:00:00");
    conn().execute_batch("COMMIT");
    const auto hits = search_notes(conn(), c.query);
    EXPECT_EQ(hits.size(), c.found);
    // all_of is true for an empty result, so this says something only together with the count
    // checked just before.
    EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [](const auto& h) { return h.id.starts_with("phrase"); }));
  }
}

// Every way the CJK strategy gathers candidates of frequent characters
// (joined, one walk, a first walk that suffices, a first walk followed by
// the join or by the rest of the walk) against a reference that reads every
// note: the newest kCjkCandidateLimit active notes whose index holds every
// character and whose title or content holds the phrase.
TEST_F(SearchTest, CjkCandidatesOfFrequentCharactersMatchAReadOfEveryNote) {
  struct Case {
    const char* label;
    int notes;
    const char* query;
    // SQL over x (1 to notes): the content, the title, updated_at.
    const char* content;
    const char* title;
    const char* updated;
  };
  // Scatters the update times so that age does not follow insertion order. 7919 is prime and
  // shares no factor with the note counts used, so each x from 1 to notes gets its own minute and
  // no two tie. With 3000 notes, x = 1 gets minute 1919 and x = 2 gets minute 838.
  const char* kMinutes = "datetime('2020-01-01', '+' || ((x * 7919) % notes) || ' minutes')";
  // The first matching WHEN decides, so the rarer phrase is tested before the more common decoy.
  // In the "joined" row every 40th of 3000 notes holds the phrase, which makes 75. In the second
  // row x = 50 scores 120 by its title, x = 70 scores 100, and x = 3 scores 45 by its content. The
  // row with NULL times leaves the id alone to settle the order.
  const Case cases[] = {
      {"joined", 3000, "明月", "CASE WHEN x % 40 = 0 THEN '举头望明月' ELSE '明天的月亮' END", "'t'", kMinutes},
      {"first walk suffices", 6000, "明月", "CASE WHEN x % 3 = 0 THEN '举头望明月' ELSE '明天的月亮' END",
       "CASE WHEN x % 50 = 0 THEN '明月' WHEN x % 70 = 0 THEN '明月夜' ELSE 't' END", kMinutes},
      {"first walk, then the join", 20000, "明月",
       "CASE WHEN x % 500 = 0 THEN '举头望明月' WHEN x % 10 < 3 THEN '明天的月亮' ELSE '无关的内容' END", "'t'", kMinutes},
      {"first walk, then the rest", 8000, "明月", "CASE WHEN x % 270 = 0 THEN '举头望明月' ELSE '明天的月亮' END",
       "'t'", kMinutes},
      {"times missing", 6000, "明月", "CASE WHEN x % 100 = 0 THEN '举头望明月' ELSE '明天的月亮' END", "'t'", "NULL"},
      {"letters beside an ideograph", 20000, "a明",
       "CASE WHEN x % 400 = 0 THEN '版本A明细' WHEN x % 10 < 4 THEN '明天 a 月亮' ELSE '无关' END", "'t'", kMinutes},
      {"one character", 12000, "月", "CASE WHEN x % 2 = 0 THEN '月亮' ELSE '无关' END", "'t'", kMinutes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string notes = std::to_string(c.notes);
    // Puts the row's note count in place of the word in the time expression. The search includes
    // the closing bracket, so the table name in "INSERT INTO notes (" is left as it is. The loop
    // ends because the digits put in cannot match again.
    auto with_count = [&](std::string sql) {
      for (std::size_t at; (at = sql.find("notes)")) != std::string::npos;) sql.replace(at, 5, notes);
      return sql;
    };
    conn().execute_batch("DELETE FROM note_cjk_chars; DELETE FROM notes; BEGIN");
    // Every 97th note is stored as trashed but still gets its index rows below, so the search has
    // to filter such notes out itself.
    conn().execute_batch(with_count(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + notes + ") "
        "INSERT INTO notes (id, title, content, file_path, updated_at, is_trashed) SELECT 'n' || x, " + c.title +
        ", " + c.content + ", '/n/' || x || '.md', " + std::string(c.updated) + ", x % 97 = 0 FROM c;"));
    // Unlike the other bulk inserts, this indexes a character only for notes that hold it in the
    // content or the title. That sets how frequent each character is, which is what the cases
    // vary.
    for (const char* ch : {"明", "月"})
      conn().execute_batch(std::string("INSERT INTO note_cjk_chars (character, note_id) SELECT '") + ch +
                           "', id FROM notes WHERE instr(content, '" + ch + "') > 0 OR instr(title, '" + ch + "') > 0;");
    conn().execute_batch("COMMIT");

    // The reference: every note read.
    struct Row {
      std::string id, title, content;
      std::optional<std::string> updated;
    };
    std::vector<Row> rows;
    // Only the trashed flag is filtered in SQL. The phrase, the order and the limit are worked out
    // in C++ below, so the reference shares none of the search's own queries for them.
    SQLite::Statement all(conn().sqlite(), "SELECT id, title, content, updated_at FROM notes WHERE is_trashed = FALSE");
    while (all.executeStep()) {
      rows.push_back({all.getColumn(0).getString(), all.getColumn(1).getString(), all.getColumn(2).getString(),
                      all.getColumn(3).isNull() ? std::nullopt : std::optional(all.getColumn(3).getString())});
    }
    std::set<std::pair<std::string, std::string>> indexed;  // (character, note)
    SQLite::Statement index(conn().sqlite(), "SELECT character, note_id FROM note_cjk_chars");
    while (index.executeStep()) indexed.emplace(index.getColumn(0).getString(), index.getColumn(1).getString());
    const std::string lowered = text::to_lower_full(c.query);
    // These point into rows, so rows must not grow from here on.
    std::vector<const Row*> candidates;
    for (const Row& r : rows) {
      bool all_chars = true;
      // For "a明" only the ideograph is looked up in the index; the letter is left to the phrase
      // comparison, which works on lower-cased text and so finds "A明".
      for (const auto& ch : note_text::cjk_characters(c.query)) all_chars = all_chars && indexed.contains({ch, r.id});
      if (all_chars && (text::to_lower_full(r.title).find(lowered) != std::string::npos ||
                        text::to_lower_full(r.content).find(lowered) != std::string::npos))
        candidates.push_back(&r);
    }
    // Newest first, notes without a time last, equal times by ascending id. The times can be
    // compared as text because datetime() writes them from year to second at fixed width.
    std::sort(candidates.begin(), candidates.end(), [](const Row* a, const Row* b) {
      if (a->updated != b->updated) return !b->updated || (a->updated && *a->updated > *b->updated);
      return a->id < b->id;
    });
    // The cut comes after the phrase check and before scoring. An older note is therefore dropped
    // even if its title would have earned it 120.
    if (candidates.size() > kCjkCandidateLimit) candidates.resize(kCjkCandidateLimit);
    std::map<std::string, double> expected;
    for (const Row* r : candidates) {
      const bool in_title = text::to_lower_full(r->title).find(lowered) != std::string::npos;
      expected[r->id] = text::ascii_iequals(r->title, c.query) ? 120.0 : in_title ? 100.0 : 45.0;
    }
    // Guards against a case whose SQL yields hardly any matches, where the comparisons below would
    // pass without showing much.
    ASSERT_GT(expected.size(), 10u);

    const auto hits = search_notes(conn(), c.query);
    EXPECT_EQ(hits.size(), std::min(expected.size(), kSearchLimit));
    for (const auto& hit : hits) {
      // Stops before the lookup below, which would add an unknown id to the map with a score of 0.
      ASSERT_TRUE(expected.contains(hit.id)) << hit.id;
      EXPECT_EQ(hit.score, expected[hit.id]) << hit.id;
    }
    // The cut to the best: no expected candidate left out scores above a hit kept.
    if (!hits.empty()) {
      // Only strictly higher scores are counted. Where many candidates share the last hit's score,
      // such as 45 for content matches, the choice among them is left open.
      std::size_t above = 0;
      for (const auto& [id, score] : expected) above += score > hits.back().score;
      EXPECT_LE(above, hits.size());
    }
  }
}

// A phrase of two ideographs gathers its candidates from the trigram index's
// terms and the notes it ends; the character index alone must give the same
// hits, in the same order, with the same snippets, for every place the pair
// can stand in, on the writer and on a reader that takes no writes.
TEST_F(SearchTest, TwoIdeographsFindTheSameHitsThroughTrigramsAsThroughCharacters) {
  // Takes the character index's result as the reference and compares it with the trigram path on
  // the writer, on the reader, and with the default choice. Comparing as JSON covers the order and
  // the serialised fields of every hit in one step.
  const auto same_hits = [&](const std::vector<std::string>& queries) {
    // Opened anew at each call, after the notes for that round have been stored.
    auto reader = open_reader(db_path());
    for (const std::string& q : queries) {
      SCOPED_TRACE(q);
      const Json characters = search_notes(conn(), q, CjkPairs::characters);
      EXPECT_EQ(Json(search_notes(conn(), q, CjkPairs::trigrams)), characters);
      EXPECT_EQ(Json(search_notes(*reader, q, CjkPairs::trigrams)), characters);
      EXPECT_EQ(Json(search_notes(conn(), q)), characters);
    }
  };
  struct Note {
    const char* id;
    const char* title;
    const char* content;
  };
  // Trigram terms are runs of three characters, so the place of the pair matters. "寒不山下" gives 寒不山
  // and 不山下, and the second begins with the pair. "望不山" gives a single term that only ends with
  // it, and the bare "不山" gives none at all. The repeated-character notes do the same for a pair
  // made of one ideograph twice.
  const Note notes[] = {
      {"middle", "t", "寒不山下"},
      {"content-end", "t", "望不山"},
      {"content-end-newline", "t", "望不山\n"},
      {"content-is-pair", "t", "不山"},
      {"title-end", "寒山不山", "x"},
      {"title-is-pair", "不山", "其他"},
      {"title-and-content", "不山", "不山在此"},
      {"title-start", "不山游记", "ok"},
      {"before-a-letter", "t", "不山A 不山"},
      {"before-a-quote", "t", "说\"不山\"好"},
      {"apart", "t", "不 山"},
      {"split-by-a-line", "t", "不\n山"},
      {"reversed", "t", "山不"},
      {"trashed", "不山", "不山下"},
      {"one-character-twice", "山山", "青山山"},
      {"one-character-thrice", "t", "山山山"},
  };
  for (const Note& n : notes) add_note(n.id, n.title, n.content, std::string("/n/") + n.id + ".md");
  trash_note("trashed");
  const auto hits = ids("不山");
  // Ten of the sixteen notes match. Left out are those with a space or line break inside the pair,
  // the reversed one, the trashed one and the two with a repeated character.
  EXPECT_EQ(hits, (std::vector<std::string>{"before-a-letter", "before-a-quote", "content-end", "content-end-newline",
                                            "content-is-pair", "middle", "title-and-content", "title-end",
                                            "title-is-pair", "title-start"}));
  same_hits({"不山", "\"不山\"", "山山", "山不", "寒山", "不 山"});

  // More holders than the candidates kept, many updated at the same time
  // (ties go by id), the pair in the middle of some and at the end of others.
  conn().execute_batch(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 400) "
      "INSERT INTO notes (id, title, content, file_path, updated_at) SELECT 'bulk' || x, "
      "CASE WHEN x % 9 = 0 THEN '月光' ELSE 't' || x END, "
      "CASE WHEN x % 3 = 0 THEN '举头望月光' WHEN x % 3 = 1 THEN '月光' || x ELSE '月 光' END, "
      "'/n/bulk' || x || '.md', datetime('2020-01-01', '+' || (x % 7) || ' minutes') FROM c;"
      "INSERT OR IGNORE INTO note_cjk_chars (character, note_id) SELECT '月', id FROM notes WHERE id LIKE 'bulk%';"
      "INSERT OR IGNORE INTO note_cjk_chars (character, note_id) SELECT '光', id FROM notes WHERE id LIKE 'bulk%';");
  // Of the 400 notes, 133 end with the pair and 134 begin with it, so 267 match and the result is
  // full. Their times fall on only seven different minutes, so the order among them depends
  // largely on the tie-break by id.
  EXPECT_EQ(search_notes(conn(), "月光").size(), kSearchLimit);
  // The earlier pair is compared again to show that the added notes leave its result the same on
  // every path.
  same_hits({"月光", "光月", "不山"});

  // Past the bound on the terms' notes the character index is read.
  conn().execute_batch(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2100) "
      "INSERT INTO notes (id, title, content, file_path, updated_at) SELECT 'many' || x, 't', '明月' || (x % 10), "
      "'/n/many' || x || '.md', datetime('2019-01-01', '+' || x || ' minutes') FROM c;"
      "INSERT OR IGNORE INTO note_cjk_chars (character, note_id) SELECT '明', id FROM notes WHERE id LIKE 'many%';"
      "INSERT OR IGNORE INTO note_cjk_chars (character, note_id) SELECT '月', id FROM notes WHERE id LIKE 'many%';");
  // Each new content is three characters long, the pair and one digit. The 2100 notes thus share
  // just ten terms, 210 notes to each, and it is the number of notes that passes the bound, not
  // the number of terms.
  same_hits({"明月", "月光"});
}

TEST_F(SearchTest, ResultIsCutToTheBestEighty) {
  conn().execute_batch("BEGIN");
  for (int i = 0; i < 100; ++i) {
    std::string id = "n" + std::to_string(i);
    // All 100 notes match. Ten of them repeat the word in a short text and the rest mention it
    // once in a longer one, which gives bm25 different scores to rank.
    add_note(id, id, i < 10 ? "apple apple apple" : "apple and a long tail of other words here", "/n/" + id + ".md");
  }
  conn().execute_batch("COMMIT");
  auto hits = search_notes(conn(), "apple");
  ASSERT_EQ(hits.size(), kSearchLimit);
  // Equal neighbours pass, so this asks for scores that never rise, not for a fixed order among
  // ties.
  EXPECT_TRUE(std::is_sorted(hits.begin(), hits.end(),
                             [](const auto& a, const auto& b) { return a.score > b.score; }));
}

TEST_F(SearchTest, QueriesOverTheCharacterBoundAreRefusedBeforeAnyStatement) {
  // The last assertion of this test searches for kSearchQueryMaxChars letters inside this run of
  // 300, so the bound must not be raised above 300 without lengthening the note.
  add_note("long", "Long", std::string(300, 'a') + " tail", "/n/l.md");
  int statements = 0;
  sqlite3_trace_v2(
      conn().handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* count, void*, void*) {
        ++*static_cast<int*>(count);
        return 0;
      },
      &statements);
  std::string cjk;
  for (std::size_t i = 0; i < kSearchQueryMaxChars; ++i) cjk += "明";
  struct Case {
    std::string query;
    bool refused;
  };
  const Case cases[] = {
      {std::string(kSearchQueryMaxChars, 'a'), false},
      {std::string(kSearchQueryMaxChars + 1, 'a'), true},
      {cjk, false},  // three bytes a character: counted as characters
      {cjk + "月", true},
      {std::string(6 << 20, 'q'), true},  // one pasted token of 6 MB
  };
  for (const Case& c : cases) {
    // The counter is shared by all cases and has to start from zero for each.
    statements = 0;
    if (!c.refused) {
      EXPECT_NO_THROW(search_notes(conn(), c.query)) << c.query.size();
      // Accepted queries must move the counter. This shows that the trace works, so a count of
      // zero for a refused query means something.
      EXPECT_GT(statements, 0);
      continue;
    }
    // Caught by hand instead of with EXPECT_THROW, so that the message can be compared as well as
    // the type.
    try {
      search_notes(conn(), c.query);
      ADD_FAILURE() << "not refused: " << c.query.size() << " bytes";
    } catch (const DbError& e) {
      EXPECT_EQ(e.what(), std::string(kSearchQueryTooLong));
    }
    EXPECT_EQ(statements, 0);
  }
  sqlite3_trace_v2(conn().handle(), 0, nullptr, nullptr);
  // A query of exactly the permitted length is not just accepted but still finds its note. It runs
  // after the trace is removed, so its statements are not counted.
  EXPECT_EQ(ids(std::string(kSearchQueryMaxChars, 'a')), std::vector<std::string>{"long"});
}

// With no tables, every strategy that runs a statement fails. A plain word still gives an empty
// result, so failures of the word and substring strategies are absorbed, while a query with an
// ideograph lets the database error reach the caller.
TEST(SearchErrorsTest, OnlyTheCjkStrategyFailsTheSearch) {
  auto placeholder = open_placeholder_writer();  // no tables at all
  EXPECT_TRUE(search_notes(*placeholder, "apple").empty());
  EXPECT_THROW(search_notes(*placeholder, "明"), DbError);
}

}  // namespace
}  // namespace quillora::db::queries
