/*
 * Checks the connection layer against real SQLite files in temporary directories and against
 * in-memory databases. Many tests take a writer from open and then a reader from open_reader on
 * the same path, in that order, because a reader does not create the file. The transaction tests
 * set two connections against each other, count log flushes through a system call trace, or arm a
 * commit to fail. The repair tests insert rows with plain SQL and reopen the database, since open
 * is what repairs them. The last tests work on cells, each a connection with the mutex that guards
 * it, which can be swapped, unmapped or emptied in place.
 */
#include "db/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "db/migrations.h"
#include "db/note_rows.h"
#include "db/tags.h"
#include "db/transaction.h"
#include "platform/fault_points.h"
#include "support/db_fixture.h"
#include "support/durable_trace.h"
#include "support/temp_dir.h"

namespace quillora::db {
namespace {

using testing::TempDir;

std::int64_t count(Connection& conn, const std::string& sql) {
  return conn.sqlite().execAndGet(sql).getInt64();
}

// Collects the statements a connection runs.
struct StatementTrace {
  // SQLite keeps this pointer until the destructor clears it, so the trace must stay where it was
  // built and end before its connection does. A connection has one trace callback; a second trace
  // would replace the first.
  explicit StatementTrace(Connection& conn) : handle(conn.handle()) {
    sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, &StatementTrace::callback, this);
  }
  ~StatementTrace() { sqlite3_trace_v2(handle, 0, nullptr, nullptr); }
  static int callback(unsigned, void* self, void* stmt, void*) {
    // The text belongs to the statement, so it is copied. Parameters appear as written, such as
    // ?1, not with their values.
    static_cast<StatementTrace*>(self)->sql.emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
    return 0;
  }
  bool ran(const std::string& text) const {
    for (const auto& s : sql) {
      if (s.find(text) != std::string::npos) return true;
    }
    return false;
  }
  sqlite3* handle;
  std::vector<std::string> sql;
};

TEST(OpenTest, FirstRunCreatesFullSchemaAndReaderOpensAfterwards) {
  TempDir dir;
  auto path = dir / "quillora.db";
  auto writer = open(path);
  EXPECT_TRUE(std::filesystem::exists(path));
  // The table holds one row per migration, so the count equals the version.
  EXPECT_EQ(count(*writer, "SELECT COUNT(*) FROM _migrations"), migrations::kSchemaVersion);
  EXPECT_EQ(writer->sqlite().execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(count(*writer, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(count(*writer, "PRAGMA synchronous"), 2);  // FULL
  // A negative cache size is in KiB: 32,768 KiB is 32 MiB.
  EXPECT_EQ(count(*writer, "PRAGMA cache_size"), -32768);

  auto reader = open_reader(path);
  EXPECT_EQ(count(*reader, "SELECT COUNT(*) FROM notes"), 0);
  EXPECT_EQ(count(*reader, "PRAGMA query_only"), 1);
}

// An index without statistics (ANALYZE gives none to an index without
// entries) has the optimize of every open analyze the notes again: at 20,000
// notes that read 6,000 pages before each verb.
TEST(OpenTest, EveryIndexOfTheNotesHasStatisticsOnceALibraryIsAnalyzed) {
  TempDir dir;
  const auto path = dir / "quillora.db";
  {
    auto writer = open(path);
    queries::upsert_note(*writer, "a", "Note", "text\n", "/n/a.md");
    queries::upsert_note(*writer, "b", "Other", "more text\n", "/n/b.md");
    writer->execute_batch("ANALYZE");
  }
  auto writer = open(path);
  // Counts the indexes of notes that have no statistics row. The IS NOT NULL matters: sqlite_stat1
  // can hold a null idx for a table without indexes, and NOT IN over a list with a null is never
  // true, so the count would be 0 whatever was missing.
  EXPECT_EQ(count(*writer,
                  "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'notes' "
                  "AND name NOT IN (SELECT idx FROM sqlite_stat1 WHERE idx IS NOT NULL)"),
            0);
}

TEST(OpenTest, ReaderOfMissingFileFailsWithCannotOpen) {
  TempDir dir;
  try {
    open_reader(dir / "absent.db");
    FAIL() << "reader opened a missing file";
  } catch (const DbError& e) {
    EXPECT_EQ(e.primary_code(), SQLITE_CANTOPEN);
    EXPECT_EQ(e.kind, DbErrorKind::engine);
  }
  // The failed open must not leave an empty file behind, which a later open could take for a
  // library.
  EXPECT_FALSE(std::filesystem::exists(dir / "absent.db"));
}

TEST(OpenTest, ReaderRefusesWritesAndReadsWhileWriterHoldsAWriteTransaction) {
  TempDir dir;
  auto path = dir / "quillora.db";
  auto writer = open(path);
  queries::upsert_note(*writer, "id-1", "One", "text", "/n/one.md");
  auto reader = open_reader(path);

  try {
    reader->execute_batch("INSERT INTO tags (name) VALUES ('x')");
    FAIL() << "write through the reader succeeded";
  } catch (const DbError& e) {
    EXPECT_EQ(e.primary_code(), SQLITE_READONLY);
  }

  // Holds the write lock with an uncommitted row. In WAL mode the reader carries on from the last
  // commit: it sees the note but not the tag.
  writer->execute_batch("BEGIN IMMEDIATE; INSERT INTO tags (name) VALUES ('held');");
  EXPECT_EQ(count(*reader, "SELECT COUNT(*) FROM notes"), 1);
  EXPECT_EQ(count(*reader, "SELECT COUNT(*) FROM tags"), 0);  // snapshot before the write
  writer->execute_batch("ROLLBACK");
}

TEST(OpenTest, DatabaseAndItsWalFilesAreTheOwnersAlone) {
  // Under this mask a file created with the usual 0666 ends up 0644, so the 0600 expected below
  // has to come from open. The mask belongs to the whole process and is put back at the end.
  const mode_t old_mask = ::umask(022);
  TempDir dir;
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    // A missing file gives 0, which fails the comparison with 0600.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "older world-readable files" : "new file");
    const auto path = dir / (existed ? "old.db" : "new.db");
    if (existed) {
      open(path);  // closed again: its -wal and -shm files are gone
      for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string file = path.string() + suffix;
        // Append mode creates the two missing side files and leaves the content of the database as
        // it is; plain output mode would truncate it.
        std::ofstream(file, std::ios::app).flush();
        ::chmod(file.c_str(), 0644);
      }
    }
    auto writer = open(path);
    // A write makes sure that the -wal and -shm files exist before their modes are read.
    writer->execute_batch("INSERT INTO tags (name) VALUES ('x')");
    EXPECT_EQ(mode(path), 0600u);
    EXPECT_EQ(mode(path.string() + "-wal"), 0600u);
    EXPECT_EQ(mode(path.string() + "-shm"), 0600u);
  }
  ::umask(old_mask);
}

// A write transaction takes the write lock at its start, waiting out another
// connection's write, so its read-then-write never fails with "database is
// locked"; a read transaction takes no write lock.
TEST(TransactionTest, WriteWaitsForAnotherWriterAndReadDoesNotBlockOne) {
  TempDir dir;
  auto path = dir / "quillora.db";
  auto mine = open(path);
  auto other = open(path);
  std::atomic<bool> holding{false};
  std::jthread holder([&] {
    Transaction tx(*other);
    other->execute_batch("INSERT INTO tags (name) VALUES ('other')");
    // Set after the insert, so the main thread goes on only when the write lock is really held.
    holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tx.commit();
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    Transaction tx(*mine);
    EXPECT_EQ(count(*mine, "SELECT COUNT(*) FROM tags"), 1);  // began after the other's commit
    mine->execute_batch("INSERT INTO tags (name) VALUES ('mine')");
    tx.commit();
  }
  holder.join();

  Transaction read(*mine, TransactionKind::read);
  // The two rows are 'other' and 'mine'. A deferred transaction in SQLite takes its snapshot at
  // its first read, so this count has to come before the other connection's next write.
  EXPECT_EQ(count(*mine, "SELECT COUNT(*) FROM tags"), 2);
  {
    Transaction write(*other);
    other->execute_batch("INSERT INTO tags (name) VALUES ('later')");
    write.commit();
  }
  EXPECT_EQ(count(*mine, "SELECT COUNT(*) FROM tags"), 2);  // the snapshot stands
  read.commit();
  EXPECT_EQ(count(*mine, "SELECT COUNT(*) FROM tags"), 3);

  {
    // Goes out of scope without a commit, which must roll the insert back: the count stays at 3
    // and no transaction is left open.
    Transaction dropped(*mine);
    mine->execute_batch("INSERT INTO tags (name) VALUES ('dropped')");
  }
  EXPECT_FALSE(mine->in_transaction());
  EXPECT_EQ(count(*mine, "SELECT COUNT(*) FROM tags"), 3);
}

// Commits made under UnflushedCommits do not flush the log; the connection's
// setting comes back, and its next commit flushes again.
TEST(TransactionTest, UnflushedCommitsWaitForTheNextFlushedCommit) {
  TempDir dir;
  auto conn = open(dir / "quillora.db");
  // Counts the trace lines that name both a sync call and the -wal file. Flushes of the database
  // file itself do not count.
  auto log_flushes = [](const testing::FileTrace& trace) {
    int n = 0;
    for (const auto& line : trace.lines)
      n += (line.find("fsync(") != std::string::npos || line.find("fdatasync(") != std::string::npos) &&
           line.find("quillora.db-wal") != std::string::npos;
    return n;
  };
  // Each insert is its own transaction, hence 20 commits. The guard also ends inside the traced
  // body, so restoring the setting must not flush the log either.
  const auto inside = testing::trace_file_calls([&] {
    UnflushedCommits unflushed(*conn);
    for (int i = 0; i < 20; ++i) conn->execute_batch("INSERT INTO tags (name) VALUES ('t" + std::to_string(i) + "')");
  });
  if (!inside.attached) GTEST_SKIP() << "strace cannot attach to this process here";
  ASSERT_TRUE(inside.body_succeeded);
  EXPECT_EQ(log_flushes(inside), 0) << "20 commits";
  EXPECT_EQ(count(*conn, "PRAGMA synchronous"), 2) << "FULL again";
  const auto after = testing::trace_file_calls([&] { conn->execute_batch("INSERT INTO tags (name) VALUES ('after')"); });
  // One flush is the least that FULL asks of a commit; more are allowed.
  EXPECT_GE(log_flushes(after), 1);
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM tags"), 21);
}

// A writer that holds the lock nearly all the time, with short gaps between
// its transactions (as the first index of a library does): a waiting writer
// gets in within one of those gaps, not after its busy time-out.
TEST(TransactionTest, WaitingWriterGetsInBetweenAnotherWritersShortGaps) {
  TempDir dir;
  auto path = dir / "quillora.db";
  auto mine = open(path);
  auto other = open(path);
  std::atomic<bool> started{false}, stop{false};
  std::jthread holder([&] {
    // The limit of 40 rounds ends the thread after about four seconds even if stop is never set,
    // so a starved writer shows up as a failed time check.
    for (int n = 0; !stop && n < 40; ++n) {
      Transaction tx(*other);
      // Set while the lock is held, so the wait measured below starts against a busy database.
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      tx.commit();
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto t = std::chrono::steady_clock::now();
  {
    Transaction tx(*mine);
    mine->execute_batch("INSERT INTO tags (name) VALUES ('mine')");
    tx.commit();
  }
  const auto waited = std::chrono::steady_clock::now() - t;
  stop = true;
  holder.join();
  // One transaction of the holder is 100 ms; the margin is for loaded machines.
  EXPECT_LT(waited, std::chrono::milliseconds(1000));
}

// A failed commit step fails each kind of commit with its error: a single
// statement outside a transaction and a transaction's COMMIT. Neither leaves
// a row, and the connection goes on.
TEST(TransactionTest, FailedCommitStepFailsSingleStatementsAndCommitsWithItsError) {
  namespace fp = platform::fault_points;
  auto conn = open_memory_database();
  // Runs a write that must fail, and checks its code, that the message is SQLite's standard text
  // for that code, and that is_busy holds for SQLITE_BUSY but not for SQLITE_FULL.
  const auto fails_with = [](int error, const auto& write) {
    try {
      write();
      ADD_FAILURE() << "reported success";
    } catch (const DbError& e) {
      EXPECT_EQ(e.extended_code, error);
      EXPECT_STREQ(e.what(), sqlite3_errstr(error));
      EXPECT_EQ(is_busy(e), error == SQLITE_BUSY);
    }
  };
  for (int error : {SQLITE_FULL, SQLITE_BUSY}) {
    SCOPED_TRACE(sqlite3_errstr(error));
    fp::arm(fp::Step::commit, 1, error);
    fails_with(error, [&] { conn->execute_batch("INSERT INTO tags (name) VALUES ('alone')"); });
    // Fails the second commit from here: the insert of 'first' goes through and the cached UPDATE
    // is the one that fails. Both bypass execute_batch, so the error must also arrive through a
    // direct call and a prepared statement.
    fp::arm(fp::Step::commit, 2, error);
    fails_with(error, [&] {
      translate_errors([&] { conn->sqlite().exec("INSERT INTO tags (name) VALUES ('first')"); });
      auto stmt = conn->prepare_cached("UPDATE tags SET name = 'second'");
      translate_errors([&] { stmt->exec(); });
    });
    fp::arm(fp::Step::commit, 1, error);
    fails_with(error, [&] {
      Transaction tx(*conn);
      conn->execute_batch("INSERT INTO tags (name) VALUES ('inside')");
      tx.commit();
    });
    EXPECT_FALSE(conn->in_transaction());
    // 'first' is the one row whose commit succeeded; 'alone', 'second' and 'inside' must all be
    // gone.
    EXPECT_EQ(count(*conn, "SELECT count(*) FROM tags WHERE name <> 'first'"), 0);
    // Clears the table for the next error. This commit succeeds because the armed failure has
    // already been spent.
    conn->execute_batch("DELETE FROM tags");
  }
  fp::reset();
  conn->execute_batch("INSERT INTO tags (name) VALUES ('after')");
  // The reset set the counter back, so it holds just the insert above.
  EXPECT_EQ(fp::count(fp::Step::commit), 1);
  EXPECT_EQ(count(*conn, "SELECT count(*) FROM tags"), 1);
}

TEST(OpenTest, NewerSchemaIsRefusedAndLeftUntouched) {
  TempDir dir;
  auto path = dir / "quillora.db";
  {
    auto writer = open(path);
    queries::upsert_note(*writer, "id-1", "One", "text", "/n/one.md");
    // Makes the file look newer than this code. The number has to stay above kSchemaVersion, so it
    // must move up as migrations are added.
    writer->execute_batch("INSERT INTO _migrations (version) VALUES (21)");
  }
  try {
    open(path);
    FAIL() << "a newer schema was opened";
  } catch (const DbError& e) {
    EXPECT_EQ(std::string(e.what()), kInvalidQueryText);
    EXPECT_EQ(e.kind, DbErrorKind::invalid_query);
    // No SQLite code is attached, because the refusal is the layer's own decision and not an
    // engine error.
    EXPECT_EQ(e.extended_code, 0);
  }
  // The reader does not refuse the newer version, which lets the test see that the row and the
  // note are still there.
  auto reader = open_reader(path);
  EXPECT_EQ(count(*reader, "SELECT MAX(version) FROM _migrations"), 21);
  EXPECT_EQ(count(*reader, "SELECT COUNT(*) FROM notes"), 1);
}

class VerbatimRepairTest : public testing::DbFixture {
 protected:
  // Binds the path exactly as given, past the query functions, so that a verbatim spelling reaches
  // the table.
  void insert_raw(const std::string& id, const std::string& path) {
    SQLite::Statement stmt(conn().sqlite(),
                           "INSERT INTO notes (id, title, content, file_path) VALUES (?1, 't', '', ?2)");
    stmt.bind(1, id);
    stmt.bind(2, path);
    stmt.exec();
  }
  void tag(const std::string& note_id, const std::string& name) {
    auto t = queries::find_or_create_tag(conn(), name, "#fff");
    queries::add_note_tag(conn(), note_id, t.id);
  }
  // The old connection is let go first. The assignment alone would run open while the old one was
  // still in place.
  void reopen() {
    writer_.reset();
    writer_ = open(db_path());
  }
};

TEST_F(VerbatimRepairTest, VerbatimTwinMergesIntoPlainRowWithTagsOfBoth) {
  insert_raw("plain", "C:/Notes/a.md");
  // The C++ escapes stand for \\?\C:\Notes\a.md. Without its prefix and with forward slashes that
  // is C:/Notes/a.md, the path of the plain row, so the two rows are one note.
  insert_raw("verbatim", "\\\\?\\C:\\Notes\\a.md");
  tag("plain", "one");
  tag("verbatim", "two");
  // Both notes carry "one", so moving the tags meets a link that already exists. The merged note
  // must list it once.
  tag("verbatim", "one");
  reopen();
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM notes"), 1);
  EXPECT_EQ(text_of("SELECT id FROM notes WHERE file_path = 'C:/Notes/a.md'"), "plain");
  std::vector<std::string> names;
  for (const auto& t : queries::note_tags_of(conn(), "plain")) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
}

TEST_F(VerbatimRepairTest, LoneVerbatimRowKeepsIdAndGetsCanonicalPath) {
  // A UNC path keeps its two leading slashes: //?/UNC/server becomes //server. The drive path
  // below simply loses its prefix.
  insert_raw("unc", "//?/UNC/server/share/b.md");
  insert_raw("drive", "\\\\?\\D:\\x\\c.md");
  reopen();
  EXPECT_EQ(text_of("SELECT file_path FROM notes WHERE id = 'unc'"), "//server/share/b.md");
  EXPECT_EQ(text_of("SELECT file_path FROM notes WHERE id = 'drive'"), "D:/x/c.md");
}

TEST_F(VerbatimRepairTest, NothingToRepairBeginsNoTransaction) {
  insert_raw("plain", "C:/Notes/a.md");
  // Starts after the insert, so the trace holds the statements of the repair alone. The repair is
  // called directly because a reopen would run it before a trace could be attached.
  StatementTrace trace(conn());
  normalize_verbatim_paths(conn());
  EXPECT_FALSE(trace.ran("BEGIN"));
  // Proves that the search ran and the trace was listening; an empty trace would pass the check
  // above as well.
  EXPECT_TRUE(trace.ran("LIKE '//?/%'"));
}

TEST(PlaceholderTest, PlaceholdersHoldNoTablesAndTheRebuildPairDiffers) {
  auto state = make_placeholder_state();
  try {
    state.writer->connection->execute_batch("SELECT * FROM notes");
    FAIL() << "placeholder writer has a notes table";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("no such table"), std::string::npos);
  }
  EXPECT_THROW(state.reader->connection->execute_batch("CREATE TABLE t (x)"), DbError);

  auto memory = open_memory_database();
  EXPECT_EQ(count(*memory, "SELECT COUNT(*) FROM _migrations"), migrations::kSchemaVersion);
  EXPECT_EQ(count(*memory, "PRAGMA foreign_keys"), 1);
  // This reader is a database of its own, not a view of the in-memory writer: its schema table is
  // empty although the writer has been migrated.
  auto memory_reader = open_memory_reader();
  EXPECT_EQ(count(*memory_reader, "PRAGMA query_only"), 1);
  EXPECT_EQ(count(*memory_reader, "SELECT COUNT(*) FROM sqlite_master"), 0);
}

TEST(PlaceholderTest, SwapReplacesConnectionsInPlaceAndKeepsCellHandles) {
  TempDir dir;
  auto state = make_placeholder_state();
  // A copy of the handle taken before the swap, as a command in progress may hold. The swap must
  // change the connection inside the cell; a new cell in state would leave this handle on the
  // placeholder, which has no _migrations table.
  SharedConnection held = state.writer;
  auto writer = open(dir / "quillora.db");
  auto reader = open_reader(dir / "quillora.db");
  swap_connections(state, std::move(writer), std::move(reader));
  std::lock_guard lock(held->mutex);
  EXPECT_EQ(count(*held->connection, "SELECT COUNT(*) FROM _migrations"), migrations::kSchemaVersion);
}

// The writer and the reader read through their page caches alone: no mapped
// pages stay beside them. The writer's mapping is restored on the connection
// the cell holds at the end, which may be one swapped in while it was unmapped.
TEST(UnmappedWriterTest, UnmapsForItsLifetimeAndMapsTheCellsConnectionAgain) {
  TempDir dir;
  auto cell = std::make_shared<ConnectionCell>(open(dir / "quillora.db"));
  const std::int64_t mapped = count(*cell->connection, "PRAGMA mmap_size");
  EXPECT_EQ(mapped, 0);
  EXPECT_EQ(count(*open_reader(dir / "quillora.db"), "PRAGMA mmap_size"), 0);
  {
    UnmappedWriter unmapped(cell);
    EXPECT_EQ(count(*cell->connection, "PRAGMA mmap_size"), 0);
    auto replacement = open(dir / "quillora.db");
    // Gives the replacement a mapping of its own, so that the final check can tell a restored
    // setting from one nobody touched. The assertion after it makes sure that SQLite accepted the
    // size.
    replacement->execute_batch("PRAGMA mmap_size=1048576;");
    ASSERT_EQ(count(*replacement, "PRAGMA mmap_size"), 1048576);
    // Declared after the UnmappedWriter, so it is destroyed first and the cell's mutex is free
    // again by the time the mapping is restored.
    std::lock_guard lock(cell->mutex);
    cell->connection = std::move(replacement);
  }
  EXPECT_EQ(count(*cell->connection, "PRAGMA mmap_size"), mapped);
  UnmappedWriter none(nullptr);  // a round without a database
}

// Bytes of page cache the connection holds now. The last argument of 0 means that no high-water
// mark is reset.
int cache_used(Connection& conn) {
  int used = 0, highwater = 0;
  sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highwater, 0);
  return used;
}

// An idle connection's cache is handed back; one whose cell is held (a command
// reading) is skipped at once, not waited for, and keeps its pages.
TEST(ReleaseIdleCachesTest, EmptiesIdleCachesAndSkipsABusyConnection) {
  TempDir dir;
  {
    auto seed = open(dir / "quillora.db");
    seed->execute_batch("CREATE TABLE filler(x BLOB);");
    // 500 rows of 4,000 random bytes are about 2 MB: more than the 1 MiB asserted below, and well
    // within the 32 MiB cache, so the whole table can stay in memory.
    seed->execute_batch("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                        "INSERT INTO filler SELECT randomblob(4000) FROM n;");
  }
  DbState state{std::make_shared<ConnectionCell>(open(dir / "quillora.db")),
                std::make_shared<ConnectionCell>(open_reader(dir / "quillora.db"))};
  for (auto* cell : {state.writer.get(), state.reader.get()}) {
    // Reads through the table on both connections, so that each cache is full before the release.
    ASSERT_EQ(count(*cell->connection, "SELECT COUNT(length(x)) FROM filler"), 500);
  }
  const int writer_full = cache_used(*state.writer->connection);
  const int reader_full = cache_used(*state.reader->connection);
  ASSERT_GT(writer_full, 1 << 20);
  ASSERT_GT(reader_full, 1 << 20);

  std::unique_lock busy(state.writer->mutex);
  // False reports that a connection was skipped. The reader is still emptied, so a busy writer
  // does not hold up the other cell.
  EXPECT_FALSE(release_idle_caches(state));
  EXPECT_EQ(cache_used(*state.writer->connection), writer_full);
  EXPECT_LT(cache_used(*state.reader->connection), reader_full / 10);
  busy.unlock();

  EXPECT_TRUE(release_idle_caches(state));
  EXPECT_LT(cache_used(*state.writer->connection), writer_full / 10);
  // An emptied connection stays usable and reads its pages again from the file.
  EXPECT_EQ(count(*state.reader->connection, "SELECT COUNT(*) FROM filler"), 500);
}

}  // namespace
}  // namespace quillora::db
