/*
 * Exercises the database health check, from the receipt that lets it skip work to the compaction
 * that may follow. check_database answers from a recent receipt for the same file; otherwise it
 * copies the database to a snapshot, checks it and saves a new receipt. Given a writer connection,
 * enough free pages and enough disk room, it also compacts the file. The tests steer it through
 * CheckLimits, whose free-space callback stands in for the real disk, and through receipts written
 * beforehand. They then look at the report, the error text and the files left in the directory.
 */
#include "db/maintenance.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "core/version.h"
#include "db/database.h"
#include "db/note_rows.h"
#include "support/temp_dir.h"

namespace quillora::db::maintenance {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// 2^40 bytes, so the room checks pass unless a test supplies a smaller figure.
constexpr std::uint64_t kPlenty = std::uint64_t{1} << 40;

class MaintenanceTest : public ::testing::Test {
 protected:
  // The connection closes with the constructor, so a test starts with a finished file that holds
  // one note and is not open elsewhere.
  MaintenanceTest() {
    auto conn = db::open(db_path());
    queries::upsert_note(*conn, "n1", "One", "some text", "/n/one.md");
  }
  fs::path db_path() const { return dir_ / "quillora.db"; }
  fs::path receipt() const { return receipt_path(db_path()); }
  // Replaces just the free-space probe and leaves the other limits at their defaults. An empty
  // optional stands for a disk whose free space cannot be found out.
  CheckLimits limits(std::optional<std::uint64_t> free = kPlenty) const {
    CheckLimits l;
    l.free_space = [free](const fs::path&) { return free; };
    return l;
  }
  // Returns the error text, or an empty string when the check succeeds, so a missing error shows
  // up as a text mismatch. Exceptions of other types pass through to the test.
  std::string check_error(bool force, const SharedConnection& writer, const CheckLimits& l) {
    try {
      check_database(db_path(), force, writer, l);
    } catch (const quillora::Error& e) {
      return e.what();
    }
    return "";
  }
  bool snapshot_left() const {
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().starts_with(kSnapshotPrefix)) return true;
    }
    return false;
  }
  // Writes a receipt that fits the present file, dated the given number of seconds from now; a
  // negative offset lies in the past. The database must exist, since its identity is read without
  // a check.
  void write_receipt(std::int64_t checked_at_offset) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    Receipt r{*database_identity(db_path()), 20, std::string(app_version()),
              static_cast<std::uint64_t>(now + checked_at_offset)};
    std::ofstream(receipt()) << receipt_json(r);
  }
  // Fills and then deletes rows so that the file has free pages.
  void make_free_pages(int rows) {
    auto conn = db::open(db_path());
    conn->execute_batch("CREATE TABLE IF NOT EXISTS filler (b BLOB)");
    // One transaction around the inserts avoids a commit for each row.
    conn->execute_batch("BEGIN");
    for (int i = 0; i < rows; ++i) conn->execute_batch("INSERT INTO filler VALUES (zeroblob(8000))");
    conn->execute_batch("COMMIT");
    // The delete puts the pages on the free list without shrinking the file. The checkpoint then
    // moves the whole log into the main file, so the free pages are really there when its size is
    // read.
    conn->execute_batch("DELETE FROM filler; PRAGMA wal_checkpoint(TRUNCATE);");
  }

  TempDir dir_;
};

TEST_F(MaintenanceTest, ReceiptNamesAndIdentity) {
  EXPECT_EQ(receipt_path("/d/quillora.db"), fs::path("/d/quillora.health.json"));
  auto first = database_identity(db_path());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with(db_path().string() + ":"));
  EXPECT_EQ(database_identity(dir_ / "missing.db"), std::nullopt);
  {
    auto conn = db::open(db_path());
    queries::upsert_note(*conn, "n2", "Two", "written", "/n/two.md");
  }
  EXPECT_EQ(database_identity(db_path()), first);  // writes keep the identity
  // The copy has the same bytes and ends up under the same path. The identity must therefore rest
  // on more than path and content, while ordinary writes must not change it.
  fs::copy_file(db_path(), dir_ / "restored.db");
  fs::rename(dir_ / "restored.db", db_path());
  EXPECT_NE(database_identity(db_path()), first);  // a replaced file does not

  Receipt r{"id:1", 20, "1.2.30", 42};
  EXPECT_EQ(receipt_json(r), R"({"identity":"id:1","schema":20,"app_version":"1.2.30","checked_at":42})");
  // Reading accepts the members in a different order and ignores the unknown x. A missing or
  // negative checked_at makes the whole receipt invalid.
  EXPECT_EQ(parse_receipt(R"({"checked_at":42,"x":1,"app_version":"1.2.30","schema":20,"identity":"id:1"})")->checked_at, 42u);
  EXPECT_EQ(parse_receipt(R"({"identity":"id:1","schema":20,"app_version":"1.2.30"})"), std::nullopt);
  EXPECT_EQ(parse_receipt(R"({"identity":"id:1","schema":20,"app_version":"1.2.30","checked_at":-1})"), std::nullopt);
  EXPECT_EQ(parse_receipt("not json"), std::nullopt);
}

TEST_F(MaintenanceTest, TruncateLogCopiesTheLogBackAndEmptiesIt) {
  const fs::path log = db_path().string() + "-wal";
  auto conn = db::open(db_path());
  queries::upsert_note(*conn, "n2", "Two", "written", "/n/two.md");
  // The connection has to stay open here: closing the last one would copy the log back and delete
  // it, leaving nothing to test.
  ASSERT_GT(fs::file_size(log), 0u);
  EXPECT_EQ(truncate_log(*conn), std::nullopt);
  EXPECT_EQ(fs::file_size(log), 0u);
  // With the log gone, a reader can find both notes only if truncate_log really copied them into
  // the main file.
  fs::remove(log);
  EXPECT_EQ(db::open_reader(db_path())->sqlite().execAndGet("SELECT count(*) FROM notes").getInt(), 2);

  // Inside its own write the connection cannot copy the log: the error is told.
  conn->execute_batch("BEGIN IMMEDIATE");
  EXPECT_NE(truncate_log(*conn), std::nullopt);
  conn->execute_batch("ROLLBACK");
}

TEST_F(MaintenanceTest, FullCheckWritesReceiptAndARepeatIsAnsweredFromIt) {
  auto first = check_database(db_path(), false, nullptr, limits());
  EXPECT_TRUE(first.integrity_ok);
  EXPECT_TRUE(first.checked);
  EXPECT_FALSE(first.message);
  EXPECT_TRUE(fs::exists(receipt()));
  EXPECT_FALSE(snapshot_left());
  auto saved = parse_receipt([&] {
    std::ifstream in(receipt());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->identity, *database_identity(db_path()));
  EXPECT_EQ(saved->schema, 20);

  // Answered from the receipt: integrity_ok is true while checked is false, yet page count and
  // file size are still filled in. Nothing was compacted, so both sizes agree.
  auto second = check_database(db_path(), false, nullptr, limits());
  EXPECT_TRUE(second.integrity_ok);
  EXPECT_FALSE(second.checked);
  EXPECT_GT(second.total_pages, 0u);
  EXPECT_GT(second.database_bytes, 0u);
  EXPECT_EQ(second.database_bytes_after, second.database_bytes);

  EXPECT_TRUE(check_database(db_path(), true, nullptr, limits()).checked);  // force

  OrderedJson j = second;
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  // Names and order of the JSON members are both fixed, and message is present as null when there
  // is none.
  EXPECT_EQ(keys, (std::vector<std::string>{"integrityOk", "checked", "deferred", "databaseBytes",
                                            "databaseBytesAfter", "walBytesBefore", "walBytesAfter",
                                            "freePages", "totalPages", "compacted", "message"}));
  EXPECT_TRUE(j["message"].is_null());
}

TEST_F(MaintenanceTest, ReceiptIsIgnoredWhenStaleFutureOrForAnotherFile) {
  struct Case {
    const char* name;
    std::int64_t offset;
    bool checked;
  };
  // The age limit is exclusive: a receipt exactly kReceiptMaxAgeSeconds old is already too old. A
  // date in the future is not believed either.
  const Case cases[] = {
      {"fresh", -10, false},
      {"exactly seven days", -kReceiptMaxAgeSeconds, true},
      {"in the future", 100, true},
  };
  for (const auto& c : cases) {
    // Written anew for each case, because a full check in the round before leaves a fresh receipt
    // of its own.
    write_receipt(c.offset);
    EXPECT_EQ(check_database(db_path(), false, nullptr, limits()).checked, c.checked) << c.name;
  }
  write_receipt(-10);
  fs::copy_file(db_path(), dir_ / "restored.db");
  fs::rename(dir_ / "restored.db", db_path());
  EXPECT_TRUE(check_database(db_path(), false, nullptr, limits()).checked);
}

TEST_F(MaintenanceTest, FailuresDeleteTheReceiptAndLeaveNoSnapshot) {
  struct Case {
    const char* name;
    CheckLimits limits;
    const char* text;
  };
  // With zero seconds allowed and one page copied per step, the time is up before the copy can
  // finish.
  CheckLimits slow = limits();
  slow.copy_timeout = std::chrono::seconds(0);
  slow.copy_pages_per_step = 1;
  const Case cases[] = {
      {"no room for the copy", limits(1024), "磁盘余量不足，暂未完成数据库检查；笔记仍可正常使用"},
      {"copy too slow", slow, "数据库检查副本准备超时，请稍后重试"},
  };
  for (const auto& c : cases) {
    // A fresh receipt is put there first, so its absence afterwards shows that the failed check
    // deleted it. Forcing the check keeps that receipt from answering.
    write_receipt(-10);
    EXPECT_EQ(check_error(true, nullptr, c.limits), c.text) << c.name;
    EXPECT_FALSE(fs::exists(receipt())) << c.name;
    EXPECT_FALSE(snapshot_left()) << c.name;
  }
  EXPECT_TRUE(check_database(db_path(), false, nullptr, limits(std::nullopt)).checked);  // unknown space: go on

  // The check above left a receipt, but a missing file has no identity to match it. The call must
  // then report that it cannot open the database, not create an empty one.
  fs::remove(db_path());
  fs::remove(fs::path(db_path().string() + "-wal"));
  EXPECT_TRUE(check_error(false, nullptr, limits()).starts_with("无法打开数据库检查连接: "));
}

TEST_F(MaintenanceTest, CorruptDatabaseFailsWithTheFirstProblem) {
  {
    auto conn = db::open(db_path());
    conn->execute_batch("CREATE TABLE filler (x TEXT); BEGIN;");
    // 400 rows of 500 characters, about 200 KB, are too much for one page, so the table's root
    // becomes an interior page. Leaving WAL mode ensures that no log holds a good copy of the page
    // damaged below.
    for (int i = 0; i < 400; ++i) conn->execute_batch("INSERT INTO filler VALUES (printf('%0500d', 1))");
    conn->execute_batch("COMMIT; PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;");
  }
  std::int64_t root = 0;
  std::int64_t page_size = 0;
  {
    SQLite::Database raw(db_path().string());
    root = raw.execAndGet("SELECT rootpage FROM sqlite_master WHERE name = 'filler'").getInt64();
    page_size = raw.execAndGet("PRAGMA page_size").getInt64();
  }
  {
    // Turn the table's interior root page into garbage.
    std::fstream f(db_path(), std::ios::in | std::ios::out | std::ios::binary);
    // SQLite counts pages from 1, so page 5 with 4096-byte pages starts at 4 * 4096 = 16384. The
    // junk covers the start of the page, where its header lies.
    f.seekp((root - 1) * page_size);
    std::string junk(64, '\x7f');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  std::string err = check_error(true, nullptr, limits());
  EXPECT_TRUE(err.starts_with("数据库完整性检查未通过: ")) << err;
  // The text must go on after the fixed prefix, with the problem that was found.
  EXPECT_GT(err.size(), std::string("数据库完整性检查未通过: ").size());
  EXPECT_FALSE(fs::exists(receipt()));
  EXPECT_FALSE(snapshot_left());
}

TEST_F(MaintenanceTest, CompactionRunsOnlyWithEnoughFreePagesAndRoom) {
  make_free_pages(300);  // about 2.4 MB free, well over a quarter of the file
  auto state = make_placeholder_state();
  // Compaction works through the shared writer connection, so unlike the tests above this one
  // needs a state with real connections.
  swap_connections(state, db::open(db_path()), db::open_reader(db_path()));

  auto small = check_database(db_path(), false, state.writer, limits());
  EXPECT_TRUE(small.checked);
  EXPECT_FALSE(small.compacted);
  EXPECT_EQ(small.message, "数据库检查通过，暂不需要整理空间");  // under 64 MiB free

  CheckLimits low = limits();
  // 1 MiB lies below the roughly 2.4 MB of free pages, so from here on the size threshold no
  // longer stops the compaction.
  low.vacuum_min_free_bytes = 1024 * 1024;
  CheckLimits low_unknown = low;
  // Unknown space does not stop the integrity check, but it does stop the compaction.
  low_unknown.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };
  CheckLimits low_full = low;
  // Room for the copy, not for the compaction.
  low_full.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(256ull << 20); };
  EXPECT_EQ(check_error(false, state.writer, low_unknown), "当前平台无法确认磁盘余量，未整理数据库");
  EXPECT_EQ(check_error(false, state.writer, low_full), "磁盘余量不足，未整理数据库");

  {
    // Another task holds the writer.
    std::promise<void> held, release;
    std::thread holder([&] {
      std::lock_guard lock(state.writer->mutex);
      held.set_value();
      release.get_future().wait();
    });
    // Waits until the thread really has the mutex; otherwise the check could take the writer
    // first.
    held.get_future().wait();
    // The check must give up at once when the writer is busy. If it waited for the mutex, the test
    // would hang, because the holder is released after this call returns.
    EXPECT_EQ(check_error(false, state.writer, low), "数据库正在使用，请稍后再整理空间");
    release.set_value();
    holder.join();
    EXPECT_FALSE(fs::exists(receipt()));
  }

  auto done = check_database(db_path(), false, state.writer, low);
  EXPECT_TRUE(done.compacted);
  EXPECT_EQ(done.message, "数据库空间整理完成");
  // The page counts describe the file before the compaction, when more than a quarter of it was
  // free; afterwards no free pages would be left to count.
  EXPECT_GT(done.free_pages * 4, done.total_pages);
  EXPECT_LT(done.database_bytes_after, done.database_bytes);
  EXPECT_TRUE(fs::exists(receipt()));
}

TEST_F(MaintenanceTest, SecondCallWhileOneRunsIsDeferred) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  CheckLimits blocking;
  // The free-space callback serves as a stopping point inside a running check: it reports that it
  // was reached, then waits until the test lets it go on.
  blocking.free_space = [&](const fs::path&) -> std::optional<std::uint64_t> {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return kPlenty;
  };
  auto running = std::async(std::launch::async, [&] { return check_database(db_path(), true, nullptr, blocking); });
  {
    std::unique_lock lock(m);
    // The predicate covers the case where the callback set entered and notified before this wait
    // began.
    cv.wait(lock, [&] { return entered; });
  }
  // Comes back while the first check is still held, so it neither waits nor runs, even though it
  // is forced.
  auto deferred = check_database(db_path(), true, nullptr, limits());
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(running.get().checked);

  EXPECT_TRUE(deferred.deferred);
  EXPECT_FALSE(deferred.integrity_ok);
  EXPECT_FALSE(deferred.checked);
  EXPECT_EQ(deferred.database_bytes, fs::file_size(db_path()));
  EXPECT_EQ(deferred.database_bytes_after, deferred.database_bytes);
  // A deferred report carries the file size but no page or log figures; the sum of these unsigned
  // counts is 0 when none of them was filled in.
  EXPECT_EQ(deferred.total_pages + deferred.free_pages + deferred.wal_bytes_before, 0u);
  EXPECT_FALSE(deferred.message);
  EXPECT_TRUE(check_database(db_path(), false, nullptr, limits()).integrity_ok);  // flag was cleared
}

}  // namespace
}  // namespace quillora::db::maintenance
