// A first index killed in the middle, in a child process of its own, and
// other writers taking the database while a first index runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "db/transaction.h"
#include "index/library_first_index.h"

#include "db/database.h"
#include "index/library_scan.h"
#include "support/index_fixture.h"

namespace quillora::index {
namespace {

namespace fs = std::filesystem;

struct FirstIndexKillTest : testing::IndexFixture {};

TEST_F(FirstIndexKillTest, KilledMidIndexLeavesCommittedRowsThatTheNextIndexCompletes) {
  constexpr int kNotes = 300;
  // Each note links to the next one, which a later batch writes.
  for (int i = 0; i < kNotes; ++i)
    write("f" + std::to_string(i % 7) + "/n" + std::to_string(i) + ".md",
          "note 明月光 word" + std::to_string(i) + " [[n" + std::to_string((i + 1) % kNotes) + "]]");
  const fs::path db_file = dir_.path() / "quillora.db";

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child never returns into the test runner.
    ::close(ready[0]);
    try {
      auto writer = std::make_shared<db::ConnectionCell>(db::open(db_file));
      const std::atomic<bool> never{false};
      ProgressSink sink = [&](IndexProgress p) {
        // Past the batch's time bound: the next file commits the batch.
        if (p.processedFiles == 40) std::this_thread::sleep_for(kFirstIndexBatchTime + std::chrono::milliseconds(50));
        if (p.processedFiles != kNotes / 2) return;
        const char byte = 'x';
        (void)!::write(ready[1], &byte, 1);
        for (;;) ::pause();  // inside the open transaction, or just after a commit
      };
      scan_library_index(root_text(), writer, "", never, sink);
    } catch (...) {
    }
    ::_exit(3);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool reached = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(reached) << "the child ended before the middle of its index";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // The database opens as the program opens it, whole, with the batches
  // committed before the kill and no fingerprint (those wait for the links).
  auto reopened = db::open(db_file);
  EXPECT_EQ(reopened->sqlite().execAndGet("PRAGMA integrity_check").getString(), "ok");
  const int committed = reopened->sqlite().execAndGet("SELECT count(*) FROM notes").getInt();
  EXPECT_GE(committed, 41);
  EXPECT_LE(committed, kNotes / 2);  // the batch of the 150th file may have just committed
  EXPECT_EQ(reopened->sqlite().execAndGet("SELECT count(*) FROM note_index_state").getInt(), 0);
  EXPECT_EQ(reopened->sqlite()
                .execAndGet("SELECT count(*) FROM sqlite_master WHERE name IN "
                            "('notes_ai', 'notes_trigram_ai', 'idx_note_cjk_chars_note')")
                .getInt(),
            3);
  reopened.reset();

  const std::atomic<bool> never{false};
  EXPECT_EQ(scan_library_index(root_text(), db_->writer, "", never, {}),
            (ScanOutcome{kNotes, kNotes, false}));
  EXPECT_EQ(int_of("SELECT count(*) FROM notes_trigram WHERE notes_trigram MATCH '明月光'"), kNotes);
  EXPECT_EQ(int_of("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'word7'"), 1);
  EXPECT_EQ(int_of("SELECT count(*) FROM note_cjk_chars"), 3 * kNotes);
  EXPECT_EQ(int_of("SELECT count(*) FROM notes"), kNotes);
  EXPECT_EQ(int_of("SELECT count(*) FROM backlinks"), kNotes);
  EXPECT_EQ(int_of("SELECT count(*) FROM note_index_state WHERE index_version = " + std::to_string(kScanIndexVersion)), kNotes);
  for (const char* table : {"notes_fts", "notes_trigram"})
    EXPECT_NO_THROW(exec(std::string("INSERT INTO ") + table + "(" + table + ", rank) VALUES ('integrity-check', 1)"));
}

// Another connection appends rows all through a first index of a few
// thousand notes: none of its transactions fails, and none waits long for
// the lock (one batch of the index, not the whole pass). Its notes go in
// through the schema's triggers, which it always finds in place, so both
// full-text tables have them.
TEST_F(FirstIndexKillTest, AnotherWriterGetsInBetweenTheBatches) {
  constexpr int kNotes = 3000;
  std::string body;
  for (int w = 0; w < 120; ++w) body += "word" + std::to_string(w) + " 明月光 ";
  for (int i = 0; i < kNotes; ++i)
    write("f" + std::to_string(i % 20) + "/n" + std::to_string(i) + ".md", body + std::to_string(i));
  const fs::path db_file = dir_.path() / "quillora.db";

  std::atomic<bool> started{false}, done{false};
  std::vector<double> waits;
  std::vector<std::string> failures;
  int other_notes = 0;
  std::thread other([&] {
    auto conn = db::open(db_file);
    while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int n = 0; !done.load(); ++n) {
      const auto t = std::chrono::steady_clock::now();
      try {
        db::Transaction tx(*conn);
        waits.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
        conn->execute_batch("INSERT INTO tags (name) VALUES ('appended " + std::to_string(n) + "')");
        if (n % 5 == 0) {
          conn->execute_batch("INSERT INTO notes (id, title, content, file_path) VALUES ('other" + std::to_string(n) +
                              "', 'other', 'zebracrossing 山川河', '/elsewhere/" + std::to_string(n) + ".md')");
          ++other_notes;
        }
        tx.commit();
      } catch (const std::exception& e) {
        failures.push_back(e.what());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const std::atomic<bool> never{false};
  ProgressSink sink = [&](IndexProgress p) {
    if (p.processedFiles > 0) started = true;
  };
  const auto pass_start = std::chrono::steady_clock::now();
  const auto outcome = scan_library_index(root_text(), db_->writer, "", never, sink);
  const double pass = std::chrono::duration<double>(std::chrono::steady_clock::now() - pass_start).count();
  done = true;
  other.join();
  EXPECT_EQ(outcome, (ScanOutcome{kNotes, kNotes, false}));
  EXPECT_TRUE(failures.empty()) << failures.front();
  ASSERT_FALSE(waits.empty());
  const double longest = *std::max_element(waits.begin(), waits.end());
  // A batch is bounded at 300 ms. A loaded machine stretches every batch, so
  // the wait is also judged against the pass it would span if it were held
  // throughout.
  EXPECT_LT(longest, std::max(2.0, pass / 8)) << waits.size() << " appends in a pass of " << pass << " s";
  EXPECT_GT(int_of("SELECT count(*) FROM tags"), 0);
  EXPECT_EQ(int_of("SELECT count(*) FROM notes_trigram WHERE notes_trigram MATCH '明月光'"), kNotes);
  EXPECT_GT(other_notes, 0);
  EXPECT_EQ(int_of("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'zebracrossing'"), other_notes);
  EXPECT_EQ(int_of("SELECT count(*) FROM notes_trigram WHERE notes_trigram MATCH '山川河'"), other_notes);
  for (const char* table : {"notes_fts", "notes_trigram"})
    EXPECT_NO_THROW(exec(std::string("INSERT INTO ") + table + "(" + table + ", rank) VALUES ('integrity-check', 1)"));
}

}  // namespace
}  // namespace quillora::index
