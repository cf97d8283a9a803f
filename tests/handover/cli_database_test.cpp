/*
 * Checks how the command line's database behaves on disk, in a temporary environment made by
 * CliEnv. One test measures the write-ahead log after a connection closes, below and above a size
 * limit. The other takes away write permission and expects the error to name the database file.
 */
#include "handover/cli_database.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>

#include "support/cli_env.h"

namespace quillora::handover {
namespace {

namespace fs = std::filesystem;
using testing::CliEnv;

TEST(CliDatabaseTest, AClosedConnectionKeepsASmallLogAndCutsALargeOne) {
  CliEnv env;
  const fs::path db = env.data() / "quillora.db";
  const fs::path log = env.data() / "quillora.db-wal";
  const auto rows = [&] {
    SQLite::Database raw(db.string(), SQLite::OPEN_READONLY);
    return raw.execAndGet("SELECT count(*) FROM kept").getInt();
  };
  // The connection is a temporary that ends with this statement, so the log is measured after the
  // close.
  open_cli_database()->execute_batch("CREATE TABLE kept (x); INSERT INTO kept VALUES (1);");
  ASSERT_TRUE(fs::exists(log));
  EXPECT_GT(fs::file_size(log), 0U);
  EXPECT_LE(fs::file_size(log), 1U << 20);
  EXPECT_EQ(rows(), 1);
  // The 1,500,000-byte blob pushes the log past the 1,048,576 bytes allowed above, so this close
  // has to empty it.
  open_cli_database()->execute_batch("INSERT INTO kept VALUES (zeroblob(1500000));");
  EXPECT_EQ(fs::file_size(log), 0U);
  EXPECT_EQ(rows(), 2);
}

TEST(CliDatabaseTest, WriteProbeFailureNamesTheDatabase) {
  CliEnv env;
  open_cli_database();
  const fs::path db = env.data() / "quillora.db";
  // A read-only database file (and its folder, so no journal can be made).
  std::error_code ec;
  fs::remove(env.data() / "quillora.db-wal", ec);
  fs::remove(env.data() / "quillora.db-shm", ec);
  {
    SQLite::Database raw(db.string(), SQLite::OPEN_READWRITE);
    raw.exec("PRAGMA journal_mode=DELETE");
  }
  fs::permissions(db, fs::perms::owner_read);
  fs::permissions(env.data(), fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores file modes";
  try {
    open_cli_database();
    ADD_FAILURE() << "opened a read-only database for writing";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("quillora.db"), std::string::npos) << e.what();
  }
  // Write access to the folder is needed again before its contents can be removed.
  fs::permissions(env.data(), fs::perms::owner_all);
}

}  // namespace
}  // namespace quillora::handover
