#include <gtest/gtest.h>

#include "commands/db_commands.h"
#include "db/database.h"
#include "shell/path_policy.h"
#include "support/db_commands_fixture.h"
#include "support/shell_fixture.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;

struct MaintenanceCommandsTest : testing::DbCommandsFixture {
  void SetUp() override {
    add_note("n1", "Kept", "x", (root() / "n.md").string());
    writer_.reset();  // only the command's connections stay open on the file
  }
};

TEST_F(MaintenanceCommandsTest, RebuildBacksUpTheFilesAndStartsEmpty) {
  const Json backup = ok("backup_and_rebuild_database");
  const fs::path folder = backup.get<std::string>();
  EXPECT_EQ(folder.parent_path(), db_path().parent_path() / "recovery");
  EXPECT_TRUE(folder.filename().string().starts_with("database-"));
  EXPECT_TRUE(fs::exists(folder / "quillora.db"));
  EXPECT_EQ(ok("get_all_note_meta"), Json::array()) << "the new database is empty";
  EXPECT_TRUE(app.startup.get().ready);

  // The old rows are in the backup.
  auto old = db::open_reader(folder / "quillora.db");
  EXPECT_EQ(db::queries::list_note_meta(*old).size(), 1u);
}

TEST_F(MaintenanceCommandsTest, RetryReopensTheFile) {
  app.db = std::make_shared<db::DbState>(db::make_placeholder_state());
  EXPECT_TRUE(err("get_all_note_meta").starts_with("Failed to load note metadata: no such table"));
  EXPECT_EQ(ok("retry_database_startup"), nullptr);
  EXPECT_EQ(ok("get_all_note_meta").size(), 1u);
  EXPECT_TRUE(app.startup.get().ready);
}

}  // namespace
}  // namespace quillora::commands
