/*
 * Checks that backing up and rebuilding the database, or reopening it, does not lose notes. The
 * tests work on real database files: they swap the app's connections, block the log file or write
 * during a rebuild, and then open the files on their own to see which rows survived. A rebuild
 * leaves the old data in a folder under "recovery" and an empty database in its place.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>

#include "access/path_policy.h"
#include "commands/db_commands.h"
#include "db/database.h"
#include "support/db_commands_fixture.h"
#include "support/shell_fixture.h"
#include "db/listings.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::value_of;

struct MaintenanceCommandsTest : testing::DbCommandsFixture {
  void SetUp() override {
    // The first three tests look for this row to tell the old database from a new, empty one.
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
  // Read through a separate connection, so the row is shown to be in the backup file itself and
  // not in the app's current state.
  EXPECT_EQ(db::queries::list_note_meta(*old).size(), 1u);
}

TEST_F(MaintenanceCommandsTest, RetryReopensTheFile) {
  // The placeholder has no notes table, which explains the error below. The retry must replace it
  // with connections to the file, where the note still is.
  app.db = std::make_shared<db::DbState>(db::make_placeholder_state());
  EXPECT_TRUE(err("get_all_note_meta").starts_with("Failed to load note metadata: no such table"));
  EXPECT_EQ(ok("retry_database_startup"), nullptr);
  EXPECT_EQ(ok("get_all_note_meta").size(), 1u);
  EXPECT_TRUE(app.startup.get().ready);
}

// Opens its own reader, so the result depends on the given file alone and not on what the app has
// connected.
std::set<std::string> titles_in(const fs::path& db_file) {
  auto conn = db::open_reader(db_file);
  std::set<std::string> titles;
  for (const auto& meta : db::queries::list_note_meta(*conn)) titles.insert(meta.title);
  return titles;
}

TEST_F(MaintenanceCommandsTest, ARebuildThatStopsHalfWayKeepsTheOldFilesTogether) {
  // No connection on the file, and an old log that cannot be copied.
  app.db->writer->connection->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
  // The checkpoint has moved the logged rows into the main file, so the log can be removed below
  // without losing the note. The swap then takes the app's connections off the file.
  db::swap_connections(*app.db, db::open_placeholder_writer(), db::open_placeholder_reader());
  const fs::path wal = db_path().string() + "-wal";
  fs::remove(wal);  // emptied by the checkpoint; the read-only connection closed last leaves it
  // A folder in place of the log cannot be copied as a file, and the file inside it keeps a plain
  // remove from deleting it. The rebuild therefore stops after the main database was copied.
  fs::create_directories(wal);
  std::ofstream(wal / "leftover") << "x";

  EXPECT_TRUE(err("backup_and_rebuild_database").starts_with("备份数据库失败: "));
  const fs::path recovery = db_path().parent_path() / "recovery";
  // The next line takes the first entry unchecked, so there must be exactly one.
  ASSERT_EQ(std::distance(fs::directory_iterator(recovery), fs::directory_iterator()), 1);
  const fs::path folder = fs::directory_iterator(recovery)->path();
  EXPECT_TRUE(fs::exists(folder / "quillora.db")) << "copied before anything was deleted";
  EXPECT_TRUE(fs::exists(db_path())) << "the old database stays beside its log";
  EXPECT_TRUE(fs::is_directory(wal));

  // The stand-ins stay: a write fails instead of landing in memory.
  EXPECT_EQ(err("update_note_order", {{"noteId", "n1"}, {"newOrder", 5}}), "更新笔记顺序失败: no such table: notes");
  // Only the text of a successful reply is ruled out; the wording of the failure is left open.
  EXPECT_NE(error_of(call("write_note", {{"filePath", (root() / "new.md").string()}, {"content", "x"}})), "<ok: null>");

  // With the blocking folder gone the file can be opened again, and the retry replaces the
  // placeholders.
  fs::remove_all(wal);
  EXPECT_EQ(ok("retry_database_startup"), nullptr);
  EXPECT_EQ(ok("get_all_note_meta").size(), 1u) << "the old rows are back, unchanged";
  EXPECT_EQ(ok("get_all_note_meta")[0]["title"], "Kept");

  // A second rebuild within the same second never reuses the earlier folder.
  const fs::path second = ok("backup_and_rebuild_database").get<std::string>();
  // This rebuild backs up the database that the previous one left empty. Had it reused the folder,
  // "Kept" would be missing from the earlier backup.
  const fs::path third = ok("backup_and_rebuild_database").get<std::string>();
  EXPECT_NE(second, third);
  EXPECT_EQ(titles_in(second / "quillora.db"), std::set<std::string>{"Kept"}) << "the earlier backup was not overwritten";
}

// The rebuild runs on another thread while this one keeps writing notes. A write may fail, but one
// that was reported as saved must be found afterwards.
TEST_F(MaintenanceCommandsTest, WritesDuringARebuildLandOrFailButNeverVanish) {
  std::atomic<bool> rebuilt{false};
  auto rebuild = std::async(std::launch::async, [&] {
    auto reply = call("backup_and_rebuild_database");
    rebuilt = true;
    return reply;
  });
  std::vector<std::string> saved;
  int failures = 0;
  // The loop ends when the rebuild is done or after 2000 notes, so it cannot run forever.
  for (int i = 0; i < 2000 && !rebuilt; ++i) {
    const std::string title = "w" + std::to_string(i);
    const auto reply = call("write_note", {{"filePath", (root() / (title + ".md")).string()}, {"content", "x"}});
    if (std::holds_alternative<Json>(reply))
      saved.push_back(title);
    else
      ++failures;
  }
  // get() waits for the rebuild to finish; the files must not be read before that.
  const fs::path backup = value_of(rebuild.get()).get<std::string>();
  // A note written before the switch is in the backup and one written after it is in the new
  // database. The union of both sets accepts either place.
  std::set<std::string> kept = titles_in(backup / "quillora.db");
  kept.merge(titles_in(db_path()));
  for (const auto& title : saved) EXPECT_TRUE(kept.contains(title)) << title << " was reported saved but is gone";
  // The number of failed writes depends on timing, so it is recorded and not checked.
  RecordProperty("failed_writes", failures);
}

}  // namespace
}  // namespace quillora::commands
