/*
 * Checks the schema migrations: that a file of an older version ends up like a new one, that
 * existing rows survive, and that failure leaves the file as it was. Most tests build a database
 * at a chosen version with the real runner, add rows in that version's shape, close it and reopen
 * it through db::open, which migrates it. Others keep one connection open to test repeated runs or
 * refusal of a newer file. The last group reads query plans, to make sure that frequent queries
 * use the indexes meant for them.
 */
#include "db/migrations.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/database.h"
#include "support/temp_dir.h"

namespace quillora::db::migrations {
namespace {

using testing::TempDir;

// Opens the file without running migrations, which db::open would do at once. Tests use it to hold
// a file at an old version or to look at one after a failed migration. The returned Connection
// owns the database handle.
std::unique_ptr<Connection> open_bare(const std::filesystem::path& path) {
  auto database = std::make_unique<SQLite::Database>(
      path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // Fixtures are built without fsync; db::open then runs with its own pragmas.
  database->exec("PRAGMA foreign_keys=ON; PRAGMA synchronous=OFF");
  return std::make_unique<Connection>(std::move(database));
}

// A database file at the given version, built by the runner itself.
std::unique_ptr<Connection> database_at(const std::filesystem::path& path, int version) {
  auto conn = open_bare(path);
  run_migrations_to(*conn, version);
  return conn;
}

// Returns the first column of the first row, so it also serves for single values such as a minimum
// or a rowid.
std::int64_t count(Connection& conn, const std::string& sql) {
  return conn.sqlite().execAndGet(sql).getInt64();
}

// Every schema object with its stored SQL, in name order. The planner's
// statistics tables are data that the optimizer may add on open, not schema.
std::vector<std::string> schema_of(Connection& conn) {
  // Indexes that SQLite makes by itself have a NULL sql. Without COALESCE the joined text would be
  // NULL as well, and such an index would lose its name in the comparison.
  SQLite::Statement stmt(conn.sqlite(),
                         "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master "
                         "WHERE name NOT LIKE 'sqlite_stat%' ORDER BY name");
  std::vector<std::string> out;
  while (stmt.executeStep()) out.push_back(stmt.getColumn(0).getString());
  return out;
}

// The query plan's detail lines.
std::string plan_of(Connection& conn, const std::string& sql) {
  // The rows of EXPLAIN QUERY PLAN are id, parent, an unused column and detail, so column 3 is the
  // readable text.
  SQLite::Statement plan(conn.sqlite(), "EXPLAIN QUERY PLAN " + sql);
  std::string details;
  while (plan.executeStep()) details += plan.getColumn(3).getString() + "\n";
  return details;
}

bool has_table(Connection& conn, const std::string& name) { return conn.sqlite().tableExists(name); }

TEST(MigrationsTest, FreshFileGetsAllVersionsOnce) {
  TempDir dir;
  auto conn = open_bare(dir / "q.db");
  run_migrations(*conn);
  // With the lowest version at 1 and the current one at kSchemaVersion, this row count means that
  // no version was skipped.
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM _migrations"), kSchemaVersion);
  EXPECT_EQ(count(*conn, "SELECT MIN(version) FROM _migrations"), 1);
  EXPECT_EQ(current_version(*conn), kSchemaVersion);
  EXPECT_FALSE(conn->in_transaction());

  auto before = schema_of(*conn);
  // The joined timestamps show whether a second run applied or stamped a version again.
  std::string applied = conn->sqlite().execAndGet("SELECT group_concat(applied_at) FROM _migrations").getString();
  run_migrations(*conn);  // at the newest version: an empty transaction
  EXPECT_EQ(schema_of(*conn), before);
  EXPECT_EQ(conn->sqlite().execAndGet("SELECT group_concat(applied_at) FROM _migrations").getString(), applied);
}

// Every older version, holding a note, reaches the same schema as a fresh file.
TEST(MigrationsTest, EachOlderVersionMigratesToTheFreshSchema) {
  TempDir dir;
  std::vector<std::string> fresh;
  {
    auto conn = database_at(dir / "fresh.db", kSchemaVersion);
    fresh = schema_of(*conn);
  }
  for (int version = 0; version < kSchemaVersion; ++version) {
    SCOPED_TRACE("from version " + std::to_string(version));
    auto path = dir / ("v" + std::to_string(version) + ".db");
    {
      auto conn = database_at(path, version);
      EXPECT_EQ(current_version(*conn), version);
      // Version 0 has no notes table yet, so there is nothing to insert into.
      if (version >= 1) {
        // The note makes the later steps run over real data; a step that fails on filled tables
        // would pass with an empty file.
        conn->execute_batch(
            "INSERT INTO notes (id, title, content, file_path) VALUES ('n1', '春晓', '春眠不觉晓', '/n/a.md')");
      }
    }
    auto conn = db::open(path);
    EXPECT_EQ(current_version(*conn), kSchemaVersion);
    EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM _migrations"), kSchemaVersion);
    // Compares the stored SQL text too, so a column or index that differs in wording alone also
    // counts as a difference.
    EXPECT_EQ(schema_of(*conn), fresh);
    if (version >= 1) {
      EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM notes"), 1);
      // The note was added before the later versions ran, so the full-text index must still hold
      // it after them.
      EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH '春眠不觉晓'"), 1);
    }
  }
}

TEST(MigrationsTest, Version13BackfillsCjkIndexAndTrigramsOfExistingNotes) {
  TempDir dir;
  auto path = dir / "q.db";
  {
    auto conn = database_at(path, 12);
    conn->execute_batch(
        "INSERT INTO notes (id, title, content, file_path) VALUES ('a', '静夜思', '床前明月光', '/n/a.md');"
        "INSERT INTO notes (id, title, content, file_path, is_trashed) "
        "VALUES ('b', 'Trash', '疑是地上霜', '/n/b.md', TRUE);"
        "INSERT INTO notes (id, title, content, file_path) VALUES ('c', 'Latin', NULL, '/n/c.md');");
  }
  auto conn = db::open(path);
  // 静夜思 gives 3 characters and 床前明月光 gives 5, none of them repeated, so 8 rows. Note b shows that
  // trashed notes are filled in too: its Latin title adds none and its content 5. The NULL content
  // of c must neither fail nor add a row.
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM note_cjk_chars WHERE note_id = 'a'"), 8);
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM note_cjk_chars WHERE note_id = 'b'"), 5);
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM note_cjk_chars WHERE note_id = 'c'"), 0);
  // Compares rowids, not counts: an entry of the trigram index must carry the rowid of its note,
  // or a hit would lead to the wrong one.
  EXPECT_EQ(count(*conn, "SELECT rowid FROM notes_trigram WHERE notes_trigram MATCH '\"明月光\"'"),
            count(*conn, "SELECT rowid FROM notes WHERE id = 'a'"));
}

TEST(MigrationsTest, Version4KeepsFirstRowOfEachPathWithForwardSlashes) {
  TempDir dir;
  auto path = dir / "q.db";
  {
    auto conn = database_at(path, 3);
    // Once the slashes are converted, first and second have the same path. The row inserted first
    // stays and second is dropped, so three rows become two, and both remaining paths have forward
    // slashes.
    conn->execute_batch(
        "INSERT INTO notes (id, title, file_path) VALUES ('first', 'a', 'C:\\Notes\\a.md');"
        "INSERT INTO notes (id, title, file_path) VALUES ('second', 'a', 'C:/Notes/a.md');"
        "INSERT INTO notes (id, title, file_path) VALUES ('other', 'b', 'C:\\Notes\\b.md');");
  }
  auto conn = db::open(path);
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM notes"), 2);
  EXPECT_EQ(conn->sqlite().execAndGet("SELECT file_path FROM notes WHERE id = 'first'").getString(),
            "C:/Notes/a.md");
  EXPECT_EQ(conn->sqlite().execAndGet("SELECT file_path FROM notes WHERE id = 'other'").getString(),
            "C:/Notes/b.md");
}

TEST(MigrationsTest, FailingLaterVersionLeavesDatabaseAtItsVersion) {
  TempDir dir;
  auto path = dir / "q.db";
  {
    auto conn = database_at(path, 12);
    // Version 16 creates this table without IF NOT EXISTS.
    conn->execute_batch("CREATE TABLE ai_link_settings (root TEXT)");
  }
  try {
    // Starts at 12, so the versions before 16 run first and then the clash occurs. They share one
    // transaction with the failing step and must be undone with it.
    db::open(path);
    FAIL() << "migration over a clashing table succeeded";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("already exists"), std::string::npos) << e.what();
    EXPECT_EQ(e.kind, DbErrorKind::engine);
  }
  // db::open would try the migration again and throw, so the file is opened without it.
  auto conn = open_bare(path);
  EXPECT_EQ(current_version(*conn), 12);
  // These tables come with versions after 12; finding either one would mean that part of the
  // failed run was kept.
  EXPECT_FALSE(has_table(*conn, "notes_trigram"));
  EXPECT_FALSE(has_table(*conn, "note_index_state"));
  EXPECT_FALSE(conn->in_transaction());
}

TEST(MigrationsTest, NewerVersionIsRefusedWithoutChange) {
  TempDir dir;
  auto conn = database_at(dir / "q.db", 12);
  // The number must lie above kSchemaVersion, so it has to grow when the schema does.
  conn->execute_batch("INSERT INTO _migrations (version) VALUES (21)");
  try {
    run_migrations(*conn);
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(e.kind, DbErrorKind::invalid_query);
  }
  // The tables are still those of version 12, so this also shows that the missing steps were not
  // applied before the refusal.
  EXPECT_FALSE(has_table(*conn, "notes_trigram"));
  EXPECT_FALSE(conn->in_transaction());
}

TEST(MigrationsTest, ActiveNotesByUpdateTimeUseThePartialIndex) {
  TempDir dir;
  auto conn = database_at(dir / "q.db", kSchemaVersion);
  // 200 notes with distinct update times, 4 of them trashed (50, 100, 150 and 200). ANALYZE gives
  // the planner statistics from which it can weigh the partial index.
  conn->execute_batch(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200) "
      "INSERT INTO notes (id, title, file_path, updated_at, is_trashed) "
      "SELECT 'n' || x, 't', '/n/' || x || '.md', datetime('now', '-' || x || ' minutes'), x % 50 = 0 FROM c;"
      "ANALYZE;");
  const std::string details =
      plan_of(*conn, "SELECT id FROM notes WHERE is_trashed = FALSE ORDER BY updated_at DESC, id");
  EXPECT_NE(details.find("idx_notes_active_updated"), std::string::npos) << details;
}

// The listing reads its own index alone, in list order; other reads of active
// notes keep their narrower indexes. Without statistics, as in a library's
// first index, a listing index led by is_trashed was taken for the file-name
// lookup of every link and scanned all notes.
TEST(MigrationsTest, ListingIndexServesTheListingOnly) {
  TempDir dir;
  auto conn = database_at(dir / "q.db", kSchemaVersion);
  // No ANALYZE follows, on purpose: the plans must come out right without statistics. x % 7
  // spreads the notes over seven folders, so note 9 is at /n/2/9.md, the path looked up below.
  conn->execute_batch(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300) "
      "INSERT INTO notes (id, title, file_path, updated_at, is_pinned, is_trashed) "
      "SELECT 'n' || x, 't', '/n/' || (x % 7) || '/' || x || '.md', datetime('now', '-' || x || ' minutes'), "
      "x % 40 = 0, x % 50 = 0 FROM c;");
  // In the second query rtrim strips the characters after the last slash, so /n/2/9.md leaves
  // /n/2/ with length 5, and substr from 6 gives 9.md. The expression in the query has to match
  // the indexed one for the index to be usable.
  const struct {
    const char* sql;
    const char* index;
  } cases[] = {
      {"SELECT id, title, file_path, is_pinned, created_at, updated_at, note_order FROM notes "
       "INDEXED BY idx_notes_listing WHERE is_trashed = FALSE AND substr(file_path, 1, 5) = '/n/3/' "
       "ORDER BY is_pinned DESC, note_order ASC, updated_at DESC",
       "COVERING INDEX idx_notes_listing"},
      {"SELECT id FROM notes WHERE is_trashed=FALSE AND "
       "substr(file_path, length(rtrim(file_path, replace(file_path, '/', ''))) + 1) = '9.md' COLLATE NOCASE "
       "AND (lower(file_path)=lower('/n/2/9.md') OR lower(substr(file_path,-4))=lower('9.md')) LIMIT 2",
       "idx_notes_file_name"},
  };
  for (const auto& c : cases) {
    const std::string details = plan_of(*conn, c.sql);
    EXPECT_NE(details.find(c.index), std::string::npos) << c.sql << "\n" << details;
    // A temporary B-tree would mean that SQLite sorts the rows itself instead of reading them in
    // index order.
    EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << c.sql << "\n" << details;
  }
}

// The sync status counts a target's rounds and tracked files on every panel
// refresh; with a long log and many baselines, scans of the target's rows
// took most of a 58 ms read.
TEST(MigrationsTest, SyncStatusCountsReadOnlyIndexes) {
  TempDir dir;
  auto conn = database_at(dir / "q.db", kSchemaVersion);
  conn->execute_batch(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 500) "
      "INSERT INTO sync_log (file_path, action, status, target_id) "
      "SELECT 'a.md', CASE WHEN x % 5 = 0 THEN 'sync_round' ELSE 'upload' END, "
      "CASE WHEN x % 7 = 0 THEN 'failed' ELSE 'success' END, 't' || (x % 3) FROM c;"
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 500) "
      "INSERT INTO sync_target_files (target_id, rel_path, last_hash, heads) "
      "SELECT 't' || (x % 3), 'n' || x || '.md', CASE WHEN x % 9 = 0 THEN NULL ELSE 'h' END, '[]' FROM c;"
      "ANALYZE;");
  // COVERING means that the query is answered from the index alone, without visiting the table
  // rows. A column added to one of these queries but not to its index would break that.
  const struct {
    const char* sql;
    const char* index;
  } cases[] = {
      {"SELECT COUNT(*) FROM sync_log WHERE target_id='t1' AND action='sync_round' AND status='success'",
       "COVERING INDEX idx_sync_log_target_action_status"},
      {"SELECT COUNT(*), COALESCE(SUM(lower(rel_path) LIKE '%.md'), 0) FROM sync_target_files "
       "WHERE target_id='t1' AND last_hash IS NOT NULL",
       "COVERING INDEX idx_sync_target_files_tracked"},
  };
  for (const auto& c : cases) {
    const std::string details = plan_of(*conn, c.sql);
    EXPECT_NE(details.find(c.index), std::string::npos) << c.sql << "\n" << details;
  }
}

TEST(MigrationsTest, Version18IndexesExistingAttachmentTextForSubstrings) {
  TempDir dir;
  auto path = dir / "q.db";
  {
    auto conn = database_at(path, 17);
    // The attachment text is stored before version 18 exists, so the migration itself has to index
    // it.
    conn->execute_batch(
        "INSERT INTO notes (id, title, file_path) VALUES ('n', 't', '/n/a.md');"
        "INSERT INTO search_resources (note_id, note_path, resource_path, resource_hash, "
        "resource_type, extracted_text) VALUES ('n', '/n/a.md', 'assets/x.png', 'h', 'image', "
        "'会议纪要：季度预算调整方案');");
  }
  auto conn = db::open(path);
  // 预算调 stands in the middle of the text and crosses a word boundary, so this finds a true
  // substring, not a word.
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM search_resource_substrings "
                         "WHERE search_resource_substrings MATCH '\"预算调\"'"),
            1);
  // The column gets an empty string, not NULL, in rows that were there before.
  EXPECT_EQ(conn->sqlite().execAndGet("SELECT section_label FROM search_resources").getString(), "");
}

TEST(MigrationsTest, Version19GivesExistingSyncRowsAnEmptyTarget) {
  TempDir dir;
  auto path = dir / "q.db";
  {
    auto conn = database_at(path, 18);
    // Neither row names a target. After the migration both must carry an empty target_id, so that
    // a query comparing it finds them, and the log row must read unknown as its backend.
    conn->execute_batch(
        "INSERT INTO sync_conflicts (file_path) VALUES ('a.md');"
        "INSERT INTO sync_log (file_path, action, status) VALUES ('a.md', 'upload', 'success');");
  }
  auto conn = db::open(path);
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM sync_conflicts WHERE target_id = ''"), 1);
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM sync_log WHERE target_id = '' AND backend = 'unknown'"), 1);
}

}  // namespace
}  // namespace quillora::db::migrations
