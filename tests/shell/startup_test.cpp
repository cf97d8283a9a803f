/*
 * Drives database_startup on data folders below a temporary directory and checks what it leaves
 * behind: the returned status, the announced event, the file behind the writer connection and the
 * trusted notes root. The fixture cases build their AppState with make_app, which starts on a
 * placeholder database, so a test can tell whether startup replaced it. Commands are invoked on
 * that same AppState and have to agree with the startup result. The last case checks the mapping
 * from errors to status codes with no app at all.
 */
#include "shell/startup.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "access/path_policy.h"
#include "db/connection.h"
#include "db/database.h"
#include "access/notes_root.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

namespace quillora::shell {

using bridge::AppState;
using bridge::StartupStatus;
namespace {

namespace fs = std::filesystem;

struct StartupTest : ::testing::Test {
  testing::TempDir dir;
  // Resolved once because the tests compare full paths; a temporary directory reached through a
  // symbolic link could otherwise give two spellings of one place. It reads dir, so it has to stay
  // declared after it.
  fs::path base = fs::canonical(dir.path());
  std::unique_ptr<AppState> app;
  std::shared_ptr<path_policy::PathPolicy> policy;
  testing::GateFlag gate;
  std::vector<Json> events;

  // A second call in one test replaces app and policy, but events is not cleared, so payloads from
  // both apps would add up.
  void make_app(const fs::path& data_dir) {
    app = std::make_unique<AppState>(data_dir, data_dir / "quillora.db");
    // The placeholder is what lets writer_file() tell the outcomes apart: its file name stays
    // ":memory:" until startup puts the real database in its place.
    app->db = std::make_shared<db::DbState>(db::make_placeholder_state());
    policy = std::make_shared<path_policy::PathPolicy>(data_dir);
    app->policy.store(policy);
    gate.install(*app);
    app->events = [this](std::string_view name, const Json& payload, std::optional<std::string> only) {
      EXPECT_EQ(name, kStartupStatusEvent);
      EXPECT_FALSE(only.has_value());
      events.push_back(payload);
    };
  }
  // Asks SQLite which file the connection has open rather than trusting the configured path. The
  // writer's mutex is held while its connection is used.
  std::string writer_file() {
    std::lock_guard lock(app->db->writer->mutex);
    return app->db->writer->connection->sqlite().getFilename();
  }
};

// The path is already reported before the database is opened. Comparing dumped text also pins the
// order of the members, which a comparison of Json values might not.
TEST_F(StartupTest, InitialStatusBeforeStartup) {
  make_app(base / "data");
  EXPECT_EQ(testing::value_of(testing::invoke(*app, "get_startup_status")).dump(),
            R"({"ready":false,"code":"initializing","message":null,"database_path":)" +
                Json((base / "data" / "quillora.db").string()).dump() + "}");
}

TEST_F(StartupTest, ReadyOpensTheRealDatabaseAndAnnouncesIt) {
  make_app(base / "new" / "data");  // the data folder does not exist yet
  const fs::path fallback = base / "home" / "Documents" / "Quillora";
  StartupStatus status = database_startup(*app, {fallback});
  const Json expected{{"ready", true},
                      {"code", nullptr},
                      {"message", nullptr},
                      {"database_path", (base / "new" / "data" / "quillora.db").string()}};
  // One status has to show up in three places: as the return value, as the single event, and as
  // the answer of a later get_startup_status.
  EXPECT_EQ(Json(status), expected);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], expected);
  EXPECT_EQ(testing::value_of(testing::invoke(*app, "get_startup_status")), expected);
  EXPECT_EQ(writer_file(), (base / "new" / "data" / "quillora.db").string());
  // First run: the default folder became the trusted root and was saved.
  EXPECT_EQ(policy->trusted_root(), fallback);
  EXPECT_TRUE(fs::exists(base / "new" / "data" / path_policy::kNotesRootFile));
}

// The root is saved before startup, so the default folder is neither adopted nor created. The
// second half uses a fresh data folder with no default, where startup still succeeds and leaves
// the root unset.
TEST_F(StartupTest, ConfiguredRootIsKeptAndNoDefaultMeansNoRoot) {
  make_app(base / "data");
  fs::create_directories(base / "Mine");
  path_policy::save_notes_root(*policy, base / "Mine");
  database_startup(*app, {base / "Default"});
  EXPECT_EQ(policy->trusted_root(), base / "Mine");
  EXPECT_FALSE(fs::exists(base / "Default"));

  make_app(base / "data2");
  EXPECT_TRUE(database_startup(*app, {std::nullopt}).ready);
  EXPECT_EQ(policy->trusted_root(), std::nullopt);
}

TEST_F(StartupTest, CorruptDatabaseFailsAndKeepsThePlaceholders) {
  make_app(base / "data");
  fs::create_directories(base / "data");
  // 4096 bytes of 'x' do not begin with the SQLite file header, so the file exists but is no
  // database. The health record beside it is planted to show that a failed startup removes it.
  std::ofstream(base / "data" / "quillora.db", std::ios::binary) << std::string(4096, 'x');
  std::ofstream(base / "data" / "quillora.health.json") << "{}";
  StartupStatus status = database_startup(*app, {base / "Default"});
  EXPECT_FALSE(status.ready);
  EXPECT_EQ(status.code, "database_corrupt");
  ASSERT_TRUE(status.message.has_value());
  EXPECT_FALSE(status.message->empty());
  EXPECT_FALSE(fs::exists(base / "data" / "quillora.health.json"));
  EXPECT_EQ(writer_file(), ":memory:");  // still the placeholder
  EXPECT_EQ(policy->trusted_root(), std::nullopt);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], Json(status));
}

TEST_F(StartupTest, DataFolderThatCannotBeCreated) {
  // A regular file stands where a parent folder is needed, so creating "data" below it fails with
  // ENOTDIR, which is 20 on Linux.
  std::ofstream(base / "file") << "x";
  make_app(base / "file" / "data");
  StartupStatus status = database_startup(*app, {});
  EXPECT_EQ(status.code, "database_startup");
  EXPECT_EQ(status.message, "Not a directory (os error 20)");
}

TEST_F(StartupTest, ReadOnlyDatabase) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  make_app(base / "data");
  fs::create_directories(base / "data");
  { db::open(base / "data" / "quillora.db"); }
  // The folder loses its write permission as well as the file, because SQLite creates its journal
  // files beside the database.
  fs::permissions(base / "data" / "quillora.db", fs::perms::owner_read);
  fs::permissions(base / "data", fs::perms::owner_read | fs::perms::owner_exec);
  StartupStatus status = database_startup(*app, {});
  // Given back before the expectation, so that the temporary directory can be emptied whatever the
  // result.
  fs::permissions(base / "data", fs::perms::owner_all);
  EXPECT_EQ(status.code, "read_only");
}

TEST_F(StartupTest, MaintenanceWaitsForAReadyDatabase) {
  make_app(base / "data");
  EXPECT_EQ(testing::error_of(testing::invoke(*app, "run_database_maintenance")), "数据库尚未就绪");
  // Sent while the database is still not ready, yet the argument error is what comes back:
  // arguments are checked before readiness.
  EXPECT_EQ(testing::error_of(testing::invoke(*app, "run_database_maintenance", {{"force", "yes"}})),
            "invalid args `force` for command `run_database_maintenance`: invalid type: string \"yes\", expected a "
            "boolean");
  ASSERT_TRUE(database_startup(*app, {}).ready);
  Json report = testing::value_of(testing::invoke(*app, "run_database_maintenance", {{"force", true}, {"compact", nullptr}}));
  EXPECT_EQ(report["integrityOk"], true);
  EXPECT_EQ(report["checked"], true);
  EXPECT_EQ(report["message"], nullptr);
  EXPECT_TRUE(fs::exists(health_record_path(app->database_path)));
}

TEST(StartupClassification, ByPrimaryCode) {
  struct Case {
    int code;
    std::string_view expected;
  };
  // Extended SQLite codes carry the primary code in their low byte: 8 | (4 << 8) is 1032 and still
  // counts as 8, while 10 | (3 << 8) is 778 and counts as 10, which has no status of its own.
  const Case cases[] = {{3, "read_only"},          {8, "read_only"},         {8 | (4 << 8), "read_only"},
                        {5, "database_busy"},      {6, "database_busy"},     {11, "database_corrupt"},
                        {26, "database_corrupt"},  {13, "storage_full"},     {14, "cannot_open"},
                        {10 | (3 << 8), "database_startup"}, {1, "database_startup"}};
  for (const auto& c : cases)
    EXPECT_EQ(classify_startup_failure(db::DbError("x", c.code)), c.expected) << c.code;
  // Code 11 alone means a corrupt database, but the invalid_query kind outweighs the number.
  EXPECT_EQ(classify_startup_failure(db::DbError("x", 11, db::DbErrorKind::invalid_query)), "database_startup");
  EXPECT_EQ(classify_startup_failure(std::runtime_error("x")), "database_startup");
  EXPECT_EQ(health_record_path("/d/quillora.db"), "/d/quillora.health.json");
}

}  // namespace
}  // namespace quillora::shell
