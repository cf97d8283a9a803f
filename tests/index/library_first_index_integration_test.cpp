// A first index killed in the middle, in a child process of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "db/database.h"
#include "index/library_scan.h"
#include "support/index_fixture.h"

namespace quillora::index {
namespace {

namespace fs = std::filesystem;

struct FirstIndexKillTest : testing::IndexFixture {};

TEST_F(FirstIndexKillTest, KilledMidIndexLeavesAnEmptyDatabaseThatTheNextIndexCompletes) {
  constexpr int kNotes = 300;
  for (int i = 0; i < kNotes; ++i)
    write("f" + std::to_string(i % 7) + "/n" + std::to_string(i) + ".md", "note 明月光 word" + std::to_string(i));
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
        if (p.processedFiles != kNotes / 2) return;
        const char byte = 'x';
        (void)!::write(ready[1], &byte, 1);
        for (;;) ::pause();  // inside the open transaction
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

  // The database opens as the program opens it, empty and whole.
  auto reopened = db::open(db_file);
  EXPECT_EQ(reopened->sqlite().execAndGet("PRAGMA integrity_check").getString(), "ok");
  EXPECT_EQ(reopened->sqlite().execAndGet("SELECT count(*) FROM notes").getInt(), 0);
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
}

}  // namespace
}  // namespace quillora::index
