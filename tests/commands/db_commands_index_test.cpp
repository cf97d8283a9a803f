/*
 * Runs the indexing commands through the bridge against a real notes folder and database: whole
 * scans, status, the background job and the folder watcher. The job and the watcher report through
 * the event callback, so the fixture stores each event under a mutex and wakes the test, which
 * waits for a condition on the stored events. The last test holds the job in the middle by
 * blocking that callback, then switches libraries.
 */
#include "commands/db_commands_index.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "access/notes_root.h"
#include "access/path_policy.h"
#include "index/index_watcher.h"
#include "index/library_index_job.h"
#include "bridge/app_state.h"
#include "support/index_fixture.h"
#include "support/json_members.h"
#include "support/shell_fixture.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::error_of;
using testing::invoke;
using testing::value_of;

// Connects the application state to the fixture's database and to a policy whose trusted root is
// the notes folder. `mutex` guards `events` between the callback and wait_for.
struct IndexCommandsTest : testing::IndexFixture {
  bridge::AppState app{dir_.path() / "data", dir_.path() / "quillora.db"};
  testing::GateFlag gate;
  std::shared_ptr<path_policy::PathPolicy> policy =
      std::make_shared<path_policy::PathPolicy>(dir_.path() / "data");
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> events;

  void SetUp() override {
    gate.install(app);
    app.db = db_;
    policy->set_trusted_root(root_);
    app.policy.store(policy);
    app.events = [this](std::string_view name, const Json& payload, std::optional<std::string>) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(name), payload);
      cv.notify_all();
    };
  }
  // The condition is tested with the mutex held, so it may read `events` but must not lock the
  // mutex itself. After ten seconds without success the result is false, so a lost event fails the
  // test and does not hang it.
  bool wait_for(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, done);
  }
};

TEST_F(IndexCommandsTest, WholeLibraryCommandsRefuseOtherFolders) {
  fs::create_directories(root_ / "sub");
  const struct {
    const char* command;
    const char* text;
  } cases[] = {
      {"scan_and_index", "索引目录必须是当前笔记库"},
      {"start_scan_and_index", "索引目录必须是当前笔记库"},
      {"rebuild_knowledge_index", "索引目录必须是当前笔记库"},
      {"get_knowledge_index_status", "索引目录必须是当前笔记库"},
      {"start_index_watcher", "监听目录必须是当前笔记库"},
  };
  for (const auto& c : cases) {
    // A folder inside the library passes the path check and then meets the command's own demand
    // for the library root. The parent folder below is stopped earlier, by the path check, with
    // one text for every command.
    EXPECT_EQ(error_of(invoke(app, c.command, {{"dirPath", (root_ / "sub").string()}})), c.text) << c.command;
    EXPECT_EQ(error_of(invoke(app, c.command, {{"dirPath", dir_.path().string()}})), "文件路径超出当前笔记目录")
        << c.command;
  }
  EXPECT_TRUE(events.empty());
}

TEST_F(IndexCommandsTest, ScanThenStatusThroughTheBridge) {
  write("a.md", "one two three");
  EXPECT_EQ(value_of(invoke(app, "scan_and_index", {{"dirPath", root_text()}})).dump(),
            R"({"indexed_count":1,"total_files":1})");
  // The rebuild runs over a note that the scan has already indexed. The count stays 1, so the note
  // is replaced and not added again, and its three words are counted once.
  const Json status = value_of(invoke(app, "rebuild_knowledge_index", {{"dirPath", root_text()}}));
  EXPECT_EQ(status["indexed_count"], 1);
  EXPECT_EQ(status["total_words"], 3);
  EXPECT_EQ(testing::member_names(status), (std::vector<std::string>{"indexed_count", "total_words", "last_indexed_at",
                                                                     "auto_summary_count", "auto_tag_count"}));
  // A null folder is accepted here and gives the same count as naming the library root.
  EXPECT_EQ(value_of(invoke(app, "get_knowledge_index_status", {{"dirPath", nullptr}}))["indexed_count"], 1);
  EXPECT_EQ(value_of(invoke(app, "get_knowledge_index_status", {{"dirPath", root_text()}}))["indexed_count"], 1);
}

TEST_F(IndexCommandsTest, BackgroundJobReportsThroughEvents) {
  // Before a first job there is no status, and cancelling has nothing to stop: it answers false,
  // not an error.
  EXPECT_TRUE(value_of(invoke(app, "get_scan_index_status")).is_null());
  EXPECT_EQ(value_of(invoke(app, "cancel_scan_and_index", {{"jobId", nullptr}})), false);
  for (int i = 0; i < 3; ++i) write("n" + std::to_string(i) + ".md", "x");
  const Json first = value_of(invoke(app, "start_scan_and_index", {{"dirPath", root_text()}}));
  EXPECT_EQ(first["phase"], "discovering");
  ASSERT_TRUE(wait_for([&] {
    return !events.empty() && events.back().second.value("phase", "") == "completed";
  }));
  EXPECT_EQ(events.front().first, index::kIndexProgressEvent);
  // The first event carries the same record that the start command returned, so a listener and the
  // caller begin from equal state.
  EXPECT_EQ(events.front().second, first);
  // The status can still be read after the job has ended, and it names the same job.
  const Json last = value_of(invoke(app, "get_scan_index_status"));
  EXPECT_EQ(last["jobId"], first["jobId"]);
  EXPECT_EQ(last["indexedFiles"], 3);
  EXPECT_EQ(last["processedFiles"], 3);
}

TEST_F(IndexCommandsTest, WatcherEmitsLibraryChanged) {
  // The watcher has to run before the note is written, since the test expects the event to come
  // from that change.
  EXPECT_TRUE(value_of(invoke(app, "start_index_watcher", {{"dirPath", root_text()}})).is_null());
  write("w.md", "watched");
  // The paths are searched as dumped text, so the folder in front of w.md does not matter. Events
  // of other kinds may arrive first and are passed over.
  ASSERT_TRUE(wait_for([&] {
    for (auto& e : events)
      if (e.first == index::kLibraryChangedEvent && e.second.is_object() && e.second.contains("paths") &&
          e.second["paths"].dump().find("w.md") != std::string::npos)
        return true;
    return false;
  }));
  // The row is read at once, without further waiting, so it must be in the database before the
  // event goes out.
  EXPECT_EQ(int_of("SELECT count(*) FROM notes WHERE title = 'w'"), 1);
}

// The index job finishes on the library it began with: a switch in the
// middle leaves the open library's rows as they were.
TEST_F(IndexCommandsTest, AJobSwitchedAwayFromFinishesOnItsOwnLibrary) {
  const fs::path other = dir_.path() / "第二个库";
  fs::create_directories(other);
  for (int i = 0; i < 5; ++i) std::ofstream(other / ("b" + std::to_string(i) + ".md")) << "# 乙 " << i << "\n[[a" << i << "]]";
  path_policy::switch_notes_root(*policy, other);
  value_of(invoke(app, "scan_and_index", {{"dirPath", fs::canonical(other).string()}}));
  // The inner query sorts the rows, so the joined text of paths and contents can be compared with
  // a later reading.
  const std::string other_rows = text_of("SELECT group_concat(file_path || ':' || content, '|') FROM "
                                         "(SELECT file_path, content FROM notes ORDER BY file_path)");
  ASSERT_EQ(int_of("SELECT count(*) FROM notes"), 5);

  path_policy::switch_notes_root(*policy, root_);
  // Links cross between the libraries: a7 links to b2, as b2 links to a2. Work on this library
  // thus has a reason to touch the other one's notes if the two are not kept apart.
  for (int i = 0; i < 80; ++i) write("a" + std::to_string(i) + ".md", "# 甲 " + std::to_string(i) + "\n[[b" + std::to_string(i % 5) + "]]");
  // The job's second record waits until the library has been switched.
  std::promise<void> switched;
  std::shared_future<void> released = switched.get_future().share();
  std::atomic<int> records{0};
  app.events = [&](std::string_view name, const Json& payload, std::optional<std::string>) {
    // fetch_add returns the value before the addition, so 1 marks the second progress record.
    // Other events are not counted.
    if (name == index::kIndexProgressEvent && records.fetch_add(1) == 1) {
      { std::lock_guard lock(mutex); }
      // The empty lock just before this closes a gap: the test may have read the old count and not
      // yet gone to sleep. Taking the mutex waits until it sleeps, so this wake-up is not lost.
      // The mutex is free again during the wait that follows, because the test needs it to wake.
      cv.notify_all();
      released.wait();
    }
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), payload);
    cv.notify_all();
  };
  value_of(invoke(app, "start_scan_and_index", {{"dirPath", root_text()}}));
  ASSERT_TRUE(wait_for([&] { return records.load() >= 2; }));
  // The job is now held inside its second record, so the switch surely falls in the middle of its
  // work.
  path_policy::switch_notes_root(*policy, other);
  switched.set_value();
  // Waits for an end of any kind, so a failed job is reported by the phase check below and not by
  // a timeout.
  ASSERT_TRUE(wait_for([&] { return !events.empty() && !index::is_running_phase(events.back().second.value("phase", "running")); }));

  const std::string root = fs::canonical(root_).string() + "/%";
  // Rows outside the job's own folder must equal the text taken before the job, in both path and
  // content.
  EXPECT_EQ(text_of("SELECT group_concat(file_path || ':' || content, '|') FROM "
                    "(SELECT file_path, content FROM notes WHERE file_path NOT LIKE '" + root + "' ORDER BY file_path)"),
            other_rows);
  EXPECT_EQ(events.back().second["phase"], "completed");
  EXPECT_EQ(int_of("SELECT count(*) FROM notes WHERE file_path LIKE '" + root + "'"), 80);
}

}  // namespace
}  // namespace quillora::commands
