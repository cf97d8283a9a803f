#include "index/library_first_index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "core/text.h"
#include "db/database.h"
#include "index/library_scan.h"
#include "index/library_walk.h"
#include "platform/fault_points.h"
#include "support/index_fixture.h"

namespace quillora::index {
namespace {

namespace fs = std::filesystem;

// Everything a scan writes for a library, ids replaced by paths, and the
// answers of both full-text tables to a few queries.
std::vector<std::string> index_dump(db::Connection& conn) {
  std::vector<std::string> out;
  auto rows = [&](const std::string& tag, const std::string& sql) {
    SQLite::Statement q(conn.sqlite(), sql);
    while (q.executeStep()) {
      std::string line = tag;
      for (int i = 0; i < q.getColumnCount(); ++i) line += "|" + q.getColumn(i).getString();
      out.push_back(std::move(line));
    }
  };
  rows("note", "SELECT file_path, title, content, word_count, note_order, tags, metadata, is_pinned, "
               "is_trashed FROM notes WHERE id <> 'other' ORDER BY file_path");
  rows("cjk", "SELECT c.character, n.file_path FROM note_cjk_chars c JOIN notes n ON n.id = c.note_id "
              "ORDER BY 1, 2");
  rows("link", "SELECT s.file_path, t.file_path, COALESCE(b.context, '') FROM backlinks b "
               "JOIN notes s ON s.id = b.source_note_id JOIN notes t ON t.id = b.target_note_id ORDER BY 1, 2");
  rows("state", "SELECT root_path, rel_path, file_size, modified_ns, content_hash, index_version "
                "FROM note_index_state ORDER BY rel_path");
  // The indexes of notes in the order they were made: the planner weighs
  // indexes of equal worth by it.
  rows("index", "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'notes' ORDER BY rowid");
  for (const char* term : {"alpha", "明月", "mortgage", "问青天"}) {
    for (const char* table : {"notes_fts", "notes_trigram"}) {
      rows(std::string(table) + ":" + term,
           std::string("SELECT n.file_path FROM ") + table + " f JOIN notes n ON n.rowid = f.rowid WHERE " +
               table + " MATCH '\"" + term + "\"' ORDER BY 1");
    }
  }
  return out;
}

std::vector<std::string> schema_of(db::Connection& conn) {
  std::vector<std::string> out;
  SQLite::Statement q(conn.sqlite(),
                      "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY 1");
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

struct FirstIndexTest : testing::IndexFixture {
  std::atomic<bool> cancel{false};

  ScanOutcome scan(const db::SharedConnection& writer, const ProgressSink& sink = {}) {
    return scan_library_index(root_text(), writer, "job", cancel, sink);
  }

  void write_library() {
    write("a.md", "# Alpha\n\nalpha 明月几时有 [[b]] [[sub/c]]\n\n- list item with words\n");
    write("b.md", "Beta 把酒问青天 [[a]] [[Missing]]");
    write("sub/c.md", "gamma mortgage 山 明月");
    write("sub/deep/d.md", "");
    write("bad.md", std::string("\xff\xfe not text", 11));
    // Two files of one canonical path ("\" reads as "/"): one row for both.
    write("x\\y.md", "first of a shared path 明");
    write("x/y.md", "second of a shared path 月");
  }
};

TEST_F(FirstIndexTest, WritesWhatTheIncrementalScanWritesWithTheSameSchema) {
  write_library();
  const auto first = scan(db_->writer);
  EXPECT_EQ(first.total, 7u);
  EXPECT_EQ(first.indexed, 6u);  // every readable file, the shared path twice

  // The same library through the incremental path: a note row of another
  // library makes the database non-empty.
  const fs::path other_db = dir_.path() / "incremental.db";
  auto other = std::make_shared<db::ConnectionCell>(db::open(other_db));
  other->connection->execute_batch(
      "INSERT INTO notes (id, title, content, file_path, note_order) VALUES ('other', 'o', 'o', '/elsewhere/o.md', 0)");
  EXPECT_EQ(scan(other), first);

  std::lock_guard lock(db_->writer->mutex);
  auto& bulk = *db_->writer->connection;
  const auto dump = index_dump(bulk);
  EXPECT_EQ(dump, index_dump(*other->connection));
  EXPECT_EQ(schema_of(bulk), schema_of(*other->connection));
  // Links in both directions resolve, whatever order the folder lists.
  EXPECT_EQ(std::count_if(dump.begin(), dump.end(), [](const std::string& l) { return l.starts_with("link|"); }), 3);
  for (const char* table : {"notes_fts", "notes_trigram"})
    EXPECT_NO_THROW(bulk.execute_batch(std::string("INSERT INTO ") + table + "(" + table +
                                       ", rank) VALUES ('integrity-check', 1)"));
  // The triggers are back: a later save reaches both full-text tables.
  bulk.execute_batch("UPDATE notes SET content = 'renewed zebra' WHERE title = 'b'");
  EXPECT_EQ(bulk.sqlite().execAndGet("SELECT count(*) FROM notes_trigram WHERE notes_trigram MATCH 'zebra'").getInt(), 1);
}

TEST_F(FirstIndexTest, ReadersSeeTheLastCommitAndCancelKeepsTheFilesWritten) {
  for (int i = 0; i < 40; ++i) write("n" + std::to_string(i) + ".md", "note 明月光 " + std::to_string(i));
  std::vector<std::int64_t> seen;
  ProgressSink sink = [&](IndexProgress p) {
    // Mid-batch: the shared writer's mutex is free and it reads the last commit.
    if (p.processedFiles == 3) seen.push_back(int_of("SELECT count(*) FROM notes"));
    if (p.processedFiles == 10) cancel = true;
  };
  EXPECT_EQ(scan(db_->writer, sink), (ScanOutcome{10, 40, true}));
  EXPECT_EQ(seen, std::vector<std::int64_t>{0});
  EXPECT_EQ(int_of("SELECT count(*) FROM note_index_state"), 10);
  EXPECT_EQ(int_of("SELECT count(*) FROM notes"), 10);
  EXPECT_EQ(int_of("SELECT count(*) FROM notes_trigram WHERE notes_trigram MATCH '明月光'"), 10);

  // The rest goes through the incremental path.
  cancel = false;
  EXPECT_EQ(scan(db_->writer), (ScanOutcome{30, 30, false}));
  EXPECT_EQ(int_of("SELECT count(*) FROM notes_trigram WHERE notes_trigram MATCH '明月光'"), 40);
  EXPECT_EQ(int_of("SELECT count(DISTINCT note_id) FROM note_cjk_chars WHERE character = '月'"), 40);
}

// Enough notes for several batches' worth of statements: CJK rows many to a
// statement and the remainder one at a time, full-text rows written at each
// batch's end, a shared canonical path among them; all as the incremental
// path writes them, ids ascending in the order of the rows.
TEST_F(FirstIndexTest, ManyNotesGiveTheRowsOfTheIncrementalPath) {
  write_library();
  const std::u32string ideographs = U"明月几时有把酒问青天不知上宫阙今夕是何年山";
  for (int i = 0; i < 90; ++i) {
    std::u32string chars;
    for (int k = 0; k < 1 + i % 7; ++k) chars += ideographs[static_cast<std::size_t>(i * 5 + k * 3) % ideographs.size()];
    write("many/n" + std::to_string(i) + ".md", "alpha " + text::to_utf8(chars) + " [[n" + std::to_string(i / 2) + "]]");
  }
  const auto first = scan(db_->writer);
  EXPECT_EQ(first.indexed, 96u);

  const fs::path other_db = dir_.path() / "incremental.db";
  auto other = std::make_shared<db::ConnectionCell>(db::open(other_db));
  other->connection->execute_batch(
      "INSERT INTO notes (id, title, content, file_path, note_order) VALUES ('other', 'o', 'o', '/elsewhere/o.md', 0)");
  EXPECT_EQ(scan(other), first);
  {
    std::lock_guard lock(db_->writer->mutex);
    EXPECT_EQ(index_dump(*db_->writer->connection), index_dump(*other->connection));
  }
  EXPECT_GT(int_of("SELECT count(*) FROM note_cjk_chars"), 128);
  EXPECT_EQ(int_of("SELECT count(*) FROM (SELECT id, lag(id) OVER (ORDER BY note_order) AS before FROM notes) "
                   "WHERE before >= id"),
            0);
  for (const char* table : {"notes_fts", "notes_trigram"})
    EXPECT_NO_THROW(exec(std::string("INSERT INTO ") + table + "(" + table + ", rank) VALUES ('integrity-check', 1)"));
}

// A library of the shapes notes take, by both paths: every table's rows,
// the indexes of notes in their order and the answers of both full-text
// tables to a table of queries, ranked, are the same.
TEST_F(FirstIndexTest, VariedNotesGiveTheTablesAndAnswersOfTheIncrementalPath) {
  write("a-first.md",
        "---\ntitle: First Note\naliases: [Premier, 第一]\ntags: [project, 项目]\n---\n"
        "# Heading One\n\nText with #inline-tag, [[z-last]], [[folder/deep|shown]], [[Upper]], [[dup]] and "
        "[[a-first#Heading One]].\n\n![[embed-target]] ![[picture.png]]\n\n"
        "```python\nprint('[[not-a-link]]')  # 代码里的字\n```\n\n`[[inline code]]` and ~~~\n[[fenced]]\n~~~\n");
  write("embed-target.md", "## 嵌入\n\nEmbedded paragraph ^block-1\n");
  write("folder/deep.md", "# Deep\n\nBack to [[a-first#Heading One]] and [[a-first#^nope]]; 床前明月光，疑是地上霜。\n");
  write("Folder2/Upper.md", "UPPER case path, lower link; mixed 漢字 and かな and 한글\n");
  write("x/dup.md", "one of two dup files");
  write("y/dup.md", "the other dup file");
  write("tags only.md", "#alpha #beta/child #中文标签\n\n- [ ] task with [[Missing Note]]\n- [x] done\n");
  write("z-last.md", "The last note, linked from the first: [[a-first]] [[embed-target]] 举头望明月\n");
  write("empty.md", "");
  const auto first = scan(db_->writer);
  EXPECT_EQ(first.indexed, 9u);

  const fs::path other_db = dir_.path() / "incremental.db";
  auto other = std::make_shared<db::ConnectionCell>(db::open(other_db));
  other->connection->execute_batch(
      "INSERT INTO notes (id, title, content, file_path, note_order) VALUES ('other', 'o', 'o', '/elsewhere/o.md', 0)");
  EXPECT_EQ(scan(other), first);
  // Without it both full-text tables count the same documents, so ranks agree.
  other->connection->execute_batch("DELETE FROM notes WHERE id = 'other'");

  std::lock_guard lock(db_->writer->mutex);
  auto& bulk = *db_->writer->connection;
  auto& incremental = *other->connection;
  EXPECT_EQ(index_dump(bulk), index_dump(incremental));
  EXPECT_EQ(schema_of(bulk), schema_of(incremental));
  // Every table holds as many rows; the full-text tables read their rows
  // from notes and answer below.
  std::vector<std::string> tables;
  {
    SQLite::Statement q(bulk.sqlite(), "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                       "'sqlite_%' AND name NOT LIKE 'notes_fts%' AND name NOT LIKE 'notes_trigram%'");
    while (q.executeStep()) tables.push_back(q.getColumn(0).getString());
  }
  for (const auto& table : tables) {
    const std::string count = "SELECT count(*) FROM \"" + table + "\"";
    EXPECT_EQ(bulk.sqlite().execAndGet(count).getInt64(), incremental.sqlite().execAndGet(count).getInt64()) << table;
  }
  EXPECT_GT(bulk.sqlite().execAndGet("SELECT count(*) FROM backlinks").getInt(), 5);
  const auto answers = [](db::Connection& conn, const std::string& table, const std::string& query) {
    std::vector<std::string> out;
    SQLite::Statement q(conn.sqlite(), "SELECT n.file_path, round(bm25(" + table + "), 6) FROM " + table +
                                           " f JOIN notes n ON n.rowid = f.rowid WHERE " + table +
                                           " MATCH ?1 ORDER BY rank, n.file_path");
    q.bind(1, query);
    while (q.executeStep()) out.push_back(q.getColumn(0).getString() + " " + q.getColumn(1).getString());
    return out;
  };
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"notes_fts", "heading"},        {"notes_fts", "dup"},         {"notes_fts", "title : deep"},
      {"notes_fts", "link*"},          {"notes_fts", "\"last note\""}, {"notes_fts", "upper OR embedded"},
      {"notes_trigram", "明月光"},     {"notes_trigram", "地上霜"},  {"notes_trigram", "\"inline-tag\""},
      {"notes_trigram", "中文标签"},   {"notes_trigram", "かな and 한글"}, {"notes_trigram", "title : dup"},
  };
  for (const auto& [table, query] : queries) {
    const auto found = answers(bulk, table, query);
    EXPECT_FALSE(found.empty()) << table << " " << query;
    EXPECT_EQ(found, answers(incremental, table, query)) << table << " " << query;
  }
}

// The readers sleep once the window ahead of the writer is full, by bytes
// (notes of 40 KiB: about 400 fill it) or by files (the small notes after
// them), and are woken again as it drains; no file is left waiting.
TEST_F(FirstIndexTest, WindowFullByBytesOrByFilesIsRefilled) {
  const std::string body(40 << 10, 'w');
  for (int i = 0; i < 700; ++i) write("big/n" + std::to_string(1000 + i) + ".md", "alpha " + body);
  for (int i = 0; i < 1400; ++i) write("small/n" + std::to_string(1000 + i) + ".md", "alpha 明");
  EXPECT_EQ(scan(db_->writer), (ScanOutcome{2100, 2100, false}));
  EXPECT_EQ(int_of("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'alpha'"), 2100);
  EXPECT_EQ(int_of("SELECT count(*) FROM note_index_state"), 2100);
}

TEST_F(FirstIndexTest, TakenOnlyWithoutNotesAndWithoutFingerprintsOfTheRoot) {
  write("a.md", "alpha");
  const std::atomic<bool> never{false};
  const fs::path file = dir_.path() / "quillora.db";
  const std::string path = (root_ / "a.md").string();
  const std::vector<FirstIndexFile> files{{path, "a.md", *file_stamp(path.c_str())}};
  exec("INSERT INTO notes (id, title, file_path) VALUES ('x', 'x', '/elsewhere/x.md')");
  EXPECT_EQ(first_index(file, root_text(), files, never, {}), std::nullopt);
  exec("DELETE FROM notes; INSERT INTO note_index_state (root_path, rel_path, file_size, modified_ns) "
       "VALUES ('" + root_text() + "', 'gone.md', 1, 1)");
  EXPECT_EQ(first_index(file, root_text(), files, never, {}), std::nullopt);
  EXPECT_EQ(int_of("SELECT count(*) FROM notes"), 0);
  exec("DELETE FROM note_index_state");
  EXPECT_EQ(first_index(file, root_text(), files, never, {}), (FirstIndexOutcome{1, false}));
  EXPECT_EQ(int_of("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'alpha'"), 1);
}

// Rows go in many to a statement: a row the database refuses costs only its
// own file, the rows beside it are written, numbered as one at a time, and
// the log is emptied at the end.
TEST_F(FirstIndexTest, RefusedRowCostsOnlyItsOwnFileAmongRowsWrittenTogether) {
  constexpr int kNotes = 150;  // more than one statement's worth
  for (int i = 0; i < kNotes; ++i) write("n" + std::to_string(1000 + i) + ".md", "note 明 " + std::to_string(i));
  exec("CREATE TRIGGER refuse BEFORE INSERT ON notes WHEN new.title IN ('n1005', 'n1100') "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto outcome = scan(db_->writer);
  EXPECT_EQ(outcome, (ScanOutcome{kNotes - 2, kNotes, false}));
  EXPECT_EQ(int_of("SELECT count(*) FROM notes"), kNotes - 2);
  EXPECT_EQ(int_of("SELECT count(*) FROM note_index_state"), kNotes - 2);
  EXPECT_EQ(int_of("SELECT count(*) FROM note_index_state WHERE rel_path IN ('n1005.md', 'n1100.md')"), 0);
  EXPECT_EQ(int_of("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'note'"), kNotes - 2);
  EXPECT_EQ(int_of("SELECT count(DISTINCT note_id) FROM note_cjk_chars"), kNotes - 2);
  // note_order runs 1, 2, ... without gaps, as one row at a time numbers them.
  EXPECT_EQ(int_of("SELECT count(DISTINCT note_order) FROM notes"), kNotes - 2);
  EXPECT_EQ(int_of("SELECT MIN(note_order) FROM notes"), 1);
  EXPECT_EQ(int_of("SELECT MAX(note_order) FROM notes"), kNotes - 2);
  std::error_code ec;
  EXPECT_EQ(fs::file_size(dir_.path() / "quillora.db-wal", ec), 0u);
}


// The first index with each of its commits failed in turn (SQLITE_FULL,
// SQLITE_BUSY): a failed scan throws or falls back to the incremental path;
// each note's rows are there whole as the clean run wrote them or not at
// all, and the next scan gives the rows of a clean run.
struct FirstIndexRun : FirstIndexTest {
  void TestBody() override {}
  using FirstIndexTest::db_;
  // The notes of write_library() but the two that share a path, whichever
  // of them the walk meets last.
  void library() {
    write("a.md", "# Alpha\n\nalpha 明月几时有 [[b]] [[sub/c]]\n\n- list item with words\n");
    write("b.md", "---\naliases: [bee]\n---\nBeta 把酒问青天 [[a]] [[Missing]]");
    write("sub/c.md", "gamma mortgage 山 明月\n```cpp\nint x;\n```\n");
    write("bad.md", std::string("\xff\xfe not text", 11));
    for (int i = 0; i < 150; ++i) write("many/n" + std::to_string(i) + ".md", "alpha 明月 [[n" + std::to_string(i / 2) + "]]");
  }
  std::vector<std::string> dump() {
    std::lock_guard lock(db_->writer->mutex);
    auto rows = index_dump(*db_->writer->connection);
    const std::string root = root_text();
    for (auto& line : rows) {
      for (std::size_t at; (at = line.find(root)) != std::string::npos;) line.replace(at, root.size(), "<root>");
      // A fingerprint's time is the file's own, which differs between runs.
      if (line.starts_with("state|")) {
        std::size_t from = 0;
        for (int field = 0; field < 4; ++field) from = line.find('|', from) + 1;
        line.erase(from, line.find('|', from) - from);
      }
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

TEST(FirstIndexFaultLoop, ACommitFailedAtAnyBatchLeavesWholeNotesAndTheNextScanFinishes) {
  namespace fp = platform::fault_points;
  std::vector<std::string> after;
  long commits = 0;
  {
    FirstIndexRun clean;
    clean.library();
    fp::reset();
    clean.scan(clean.db_->writer);
    commits = fp::count(fp::Step::commit);
    fp::reset();
    after = clean.dump();
  }
  ASSERT_GT(commits, 1);
  for (const int error : {SQLITE_FULL, SQLITE_BUSY}) {
    for (long k = 1; k <= commits; ++k) {
      SCOPED_TRACE("commit " + std::to_string(k) + " of " + std::to_string(commits) + ", error " + std::to_string(error));
      FirstIndexRun run;
      run.library();
      fp::arm(fp::Step::commit, k, error);
      try {
        run.scan(run.db_->writer);
      } catch (const std::exception&) {
      }
      fp::reset();
      // Rows of notes: each one as the clean run wrote it.
      for (const auto& line : run.dump()) {
        if (line.starts_with("note|") || line.starts_with("state|")) {
          EXPECT_TRUE(std::binary_search(after.begin(), after.end(), line)) << line;
        }
      }
      run.scan(run.db_->writer);
      const auto again = run.dump();
      std::vector<std::string> differ;
      std::set_symmetric_difference(again.begin(), again.end(), after.begin(), after.end(), std::back_inserter(differ));
      EXPECT_TRUE(differ.empty()) << ::testing::PrintToString(differ);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace quillora::index
