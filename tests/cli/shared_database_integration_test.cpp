// The real `quillora` program on a database that another program writes at
// the same time, and the modes of the data folder and files it creates.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db/transaction.h"
#include "support/cli_env.h"

namespace {

namespace fs = std::filesystem;
using quillora::testing::CliEnv;
using quillora::testing::CliRun;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Saves as the desktop program does, again and again: each write transaction
// holds the database's write lock for 10 ms, with 4 ms between them.
class DesktopWriter {
 public:
  explicit DesktopWriter(const fs::path& db_path) : conn_(quillora::db::open(db_path)) {
    conn_->execute_batch("CREATE TABLE IF NOT EXISTS desk_saves (id INTEGER PRIMARY KEY, body TEXT)");
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        try {
          quillora::db::Transaction tx(*conn_);
          conn_->execute_batch("INSERT INTO desk_saves (body) VALUES ('saved')");
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          tx.commit();
          ++saves_;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
      }
    });
  }
  ~DesktopWriter() {
    thread_.request_stop();
    thread_.join();
  }
  int saves() const { return saves_.load(); }

 private:
  std::unique_ptr<quillora::db::Connection> conn_;
  std::atomic<int> saves_{0};
  std::jthread thread_;
};

TEST(SharedDatabaseIntegrationTest, AppendsWaitForTheDesktopsWritesAndNeverFail) {
  CliEnv env;
  env.write_note("Plan.md", "# Plan\n");
  env.write_note("Other.md", "# Other\n[[Plan]]\n");
  const CliRun first = env.run({"append", "Plan", "line 0"});
  ASSERT_EQ(first.code, 0) << first.err;

  std::string expected = "# Plan\n\nline 0\n";
  int failures = 0;
  {
    DesktopWriter desktop(env.data() / "quillora.db");
    for (int i = 1; i < 30; ++i) {
      // A note changed behind the index makes each call's folder pass write too.
      if (i % 10 == 0) env.write_note("Other.md", "# Other\n[[Plan]] " + std::to_string(i) + "\n");
      const CliRun run = env.run({"append", "Plan", "line " + std::to_string(i)});
      if (run.code != 0) {
        ++failures;
        ADD_FAILURE() << "append " << i << ": " << run.err;
        if (failures >= 5) break;
      } else {
        expected += "\nline " + std::to_string(i) + "\n";
      }
    }
    EXPECT_GT(desktop.saves(), 20);
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(env.read("Plan.md"), expected);
}

TEST(SharedDatabaseIntegrationTest, DataFolderAndItsFilesAreTheUsersAlone) {
  const mode_t old_mask = ::umask(022);
  CliEnv env;
  env.write_note("Plan.md", "# Plan\n");
  const CliRun set = env.run({"config", "set-notes-dir", env.notes().string()});
  ASSERT_EQ(set.code, 0) << set.err;
  const CliRun appended = env.run({"append", "Plan", "more"});
  ASSERT_EQ(appended.code, 0) << appended.err;
  EXPECT_EQ(mode_of(env.data()), 0700u);
  EXPECT_EQ(mode_of(env.data() / "cli.json"), 0600u);
  EXPECT_EQ(mode_of(env.data() / "quillora.db"), 0600u);
  {
    // While a connection is open its -wal and -shm files stand beside it.
    auto conn = quillora::db::open(env.data() / "quillora.db");
    conn->execute_batch("CREATE TABLE IF NOT EXISTS t (x); INSERT INTO t VALUES (1);");
    EXPECT_EQ(mode_of(env.data() / "quillora.db-wal"), 0600u);
    EXPECT_EQ(mode_of(env.data() / "quillora.db-shm"), 0600u);
  }
  ::umask(old_mask);
}

// A data folder the program makes itself, with its parents, however it is
// spelt in QUILLORA_DATA_DIR and under any umask: 0700 throughout.
TEST(SharedDatabaseIntegrationTest, ADataFolderItMakesIsPrivateWithItsParents) {
  CliEnv env;
  env.write_note("Plan.md", "# Plan\n");
  const struct {
    mode_t mask;
    std::vector<std::string> args;
  } cases[] = {{022, {"append", "Plan", "more"}}, {000, {"api", "token"}}, {000, {"append", "Plan", "again"}}};
  int n = 0;
  for (const auto& c : cases) {
    const fs::path top = env.root() / ("made-" + std::to_string(n++));
    const mode_t old_mask = ::umask(c.mask);
    const CliRun run = env.run(c.args, {{"QUILLORA_DATA_DIR", (top / "nested/data/").string()}});
    ::umask(old_mask);
    ASSERT_EQ(run.code, 0) << run.err;
    for (const fs::path& made : {top, top / "nested", top / "nested/data"}) {
      EXPECT_EQ(mode_of(made), 0700u) << made << " after " << c.args[0];
    }
  }
}

}  // namespace
