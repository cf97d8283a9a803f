/*
 * Runs the folder watcher on a temporary library and checks the rows it leaves in the database. A
 * file written by a test is noticed in the background, indexed, and reported to the fixture's
 * callback, which counts the event and wakes the waiting test. A step hook plants database errors
 * at chosen indexing steps, both under the watcher and in direct calls of reindex_changed_file().
 * The path filter is checked on its own, without files.
 */
#include "index/index_watcher.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "core/error.h"
#include "db/connection.h"
#include "library/note_index.h"
#include "support/index_fixture.h"

namespace quillora::index {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct IndexWatcherTest : testing::IndexFixture {
  IndexWatcherState watchers;
  // Held by the callback while it updates events and batches, and by reported() and wait_events()
  // while they read them.
  std::mutex mutex;
  std::condition_variable cv;
  // A running total that is not reset between waits, so wait_events() takes an absolute count: a
  // test that wants one more event asks for the earlier total plus one.
  int events = 0;
  std::vector<std::vector<std::string>> batches;  // the paths each event reported

  // The callback captures the fixture, so it may run only while the fixture is alive.
  void start() {
    start_watching(watchers, root_, db_, [this](const std::vector<std::string>& paths) {
      std::lock_guard lock(mutex);
      ++events;
      batches.push_back(paths);
      cv.notify_all();
    });
  }
  // Whether some event reported `rel` (under the root).
  bool reported(const std::string& rel) {
    std::lock_guard lock(mutex);
    const std::string want = (root_ / rel).string();
    for (const auto& b : batches)
      if (std::find(b.begin(), b.end(), want) != b.end()) return true;
    return false;
  }
  // Waits (bounded) until `count` events have been emitted.
  bool wait_events(int count) {
    std::unique_lock lock(mutex);
    // The predicate covers an event that came before the wait began, as well as spurious wakeups.
    // The result is false if 10 s pass first.
    return cv.wait_for(lock, 10s, [&] { return events >= count; });
  }
  // notes stores full paths, while note_index_state stores paths relative to the root. The path is
  // spliced into the SQL, so `rel` must not contain a single quote.
  std::int64_t rows_for(const std::string& rel) {
    return int_of("SELECT count(*) FROM notes WHERE file_path = '" + (root_ / rel).string() + "'");
  }
};

TEST_F(IndexWatcherTest, ReindexesChangedNotesAndDropsRemovedOnes) {
  start();
  start();  // the same root again changes nothing
  write("a.md", "# A\n\nfirst [[b]]");
  write("b.md", "second");
  // It has a note's extension, so only its folder keeps it out of the index.
  write("assets/x.md", "resource");
  ASSERT_TRUE(wait_events(1));
  // One quiet period may have split the writes; wait until both are in.
  for (int i = 0; i < 50 && rows_for("b.md") == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rows_for("a.md"), 1);
  EXPECT_EQ(rows_for("b.md"), 1);
  EXPECT_EQ(rows_for("assets/x.md"), 0);
  EXPECT_EQ(int_of("SELECT count(*) FROM note_index_state WHERE rel_path = 'a.md'"), 1);
  // Each event names what changed, so the page refreshes only those rows.
  EXPECT_TRUE(reported("a.md"));
  EXPECT_TRUE(reported("b.md"));
  EXPECT_FALSE(reported("assets/x.md"));

  const int before = events;
  fs::remove(root_ / "a.md");
  write("other.txt", "not a note, still an event");
  ASSERT_TRUE(wait_events(before + 1));
  // The event just awaited may have come from other.txt alone, so the removal gets up to 5 s more
  // (50 times 100 ms).
  for (int i = 0; i < 50 && rows_for("a.md") != 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rows_for("a.md"), 0);
  EXPECT_EQ(int_of("SELECT count(*) FROM note_index_state WHERE rel_path = 'a.md'"), 0);
  stop_index_watcher(watchers);
}

// Removes the planted step failures however the test ends.
struct PlantedFailures {
  // The hook is shared by the whole process, the watcher's thread included, so one left in place
  // would fail later tests too.
  ~PlantedFailures() { note_index::set_step_hook({}); }
};

TEST_F(IndexWatcherTest, ABusyLinksStepIsRetriedAndEndsWithTheBacklinks) {
  write("Plan.md", "# Plan\n");
  // Indexed before the hook and the watcher are in place, so the link target exists and the first
  // links step counted belongs to Idea.md.
  reindex_changed_file(root_, root_ / "Plan.md", db_->writer);
  // The first links step meets a database held by another writer.
  const PlantedFailures planted;
  std::atomic<int> links_steps{0};
  note_index::set_step_hook([&](note_index::Step step) {
    // fetch_add returns the value before the addition: the first links step sees 0 and throws,
    // later ones pass. Other steps are not counted, because the comparison on the left fails
    // first.
    if (step == note_index::Step::links && links_steps.fetch_add(1) == 0)
      throw db::DbError("database is locked", SQLITE_BUSY);
  });
  start();
  write("Idea.md", "# Idea\nsee [[Plan]]\n");
  ASSERT_TRUE(wait_events(2));  // the failed batch, then its retry
  // Stopped before the hook is taken away and the results are read, so no indexing runs alongside
  // the checks.
  stop_index_watcher(watchers);
  note_index::set_step_hook({});
  EXPECT_GE(links_steps.load(), 2);  // failed once, then retried
  EXPECT_EQ(int_of("SELECT count(*) FROM backlinks b JOIN notes s ON s.id = b.source_note_id "
                   "JOIN notes t ON t.id = b.target_note_id WHERE s.title = 'Idea' AND t.title = 'Plan'"),
            1);
  EXPECT_EQ(int_of("SELECT count(*) FROM note_index_state WHERE rel_path = 'Idea.md'"), 1);
  EXPECT_EQ(rows_for("Idea.md"), 1);
}

// Whichever step fails, the call returns false and everything written for the note is undone. A
// surviving fingerprint would make the file look indexed although its rows are gone.
TEST_F(IndexWatcherTest, AFailedIndexLeavesNoRowsAndNoFingerprint) {
  const PlantedFailures planted;
  for (const auto failing : {note_index::Step::metadata, note_index::Step::row, note_index::Step::links,
                             note_index::Step::fingerprint}) {
    note_index::set_step_hook([&](note_index::Step step) {
      if (step == failing) throw db::DbError("disk I/O error", SQLITE_IOERR);
    });
    write("Note.md", "# Note\n[[Note]]\n");
    EXPECT_FALSE(reindex_changed_file(root_, root_ / "Note.md", db_->writer)) << note_index::step_name(failing);
    EXPECT_EQ(rows_for("Note.md"), 0) << note_index::step_name(failing);
    EXPECT_EQ(int_of("SELECT count(*) FROM note_index_state"), 0) << note_index::step_name(failing);
  }
  note_index::set_step_hook({});
  // The file is unchanged since the last failed pass, so this also shows that a failure does not
  // keep the note from being indexed later.
  EXPECT_TRUE(reindex_changed_file(root_, root_ / "Note.md", db_->writer));
  EXPECT_EQ(rows_for("Note.md"), 1);
  // The note links to itself, which gives exactly one backlink.
  EXPECT_EQ(int_of("SELECT count(*) FROM backlinks"), 1);
  EXPECT_EQ(int_of("SELECT count(*) FROM note_index_state"), 1);
}

TEST_F(IndexWatcherTest, UnwatchableFolderIsRefused) {
  try {
    start_watching(watchers, root_ / "missing", db_, {});
    FAIL();
  } catch (const Error& e) {
    // rfind with position 0 tests for a prefix, so the message may go on with details.
    EXPECT_EQ(std::string(e.what()).rfind(std::string(kWatchFolderFailed), 0), 0u);
  }
}

// The assets folder is matched by exact case, so "Assets" is watched, and the temporary suffix
// counts only at the end of the name: "a.quillora-tmp.md" is still a note.
TEST(WatchedNotePath, Table) {
  const struct {
    const char* path;
    bool watched;
  } cases[] = {
      {"/n/a.md", true},           {"/n/.trash/a.md", false},        {"/n/assets/a.png", false},
      {"/n/Assets/a.md", true},    {"/n/.a.md.x.quillora-tmp", false}, {"/n/a.md.quillora-bak", false},
      {"/n/a.quillora-tmp.md", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_watched_note_path(c.path), c.watched) << c.path;
}

}  // namespace
}  // namespace quillora::index
