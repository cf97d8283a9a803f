#include "shell/assembly.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "db/database.h"
#include "lock/secret.h"
#include "support/credential_dir.h"
#include "support/temp_dir.h"

namespace quillora::shell {

using bridge::AppState;
namespace {

namespace fs = std::filesystem;

TEST(AssemblyTest, StatesExistBeforeTheDatabaseAndNothingIsCreated) {
  // The store's folder is set once a process: the shared one comes first, so
  // the folder below (removed with the test) never becomes the later tests'.
  testing::credential_dir();
  testing::TempDir dir;
  const fs::path data = dir / "not-yet" / "quillora";
  auto assembled = assemble_app_state(data);
  ASSERT_TRUE(assembled.has_value()) << assembled.error();
  AppState& app = **assembled;
  EXPECT_EQ(app.database_path, data / "quillora.db");
  EXPECT_EQ(Json(app.startup.get()), (Json{{"ready", false},
                                           {"code", "initializing"},
                                           {"message", nullptr},
                                           {"database_path", (data / "quillora.db").string()}}));
  ASSERT_NE(app.db, nullptr);
  {
    std::lock_guard lock(app.db->writer->mutex);
    EXPECT_EQ(app.db->writer->connection->sqlite().getFilename(), ":memory:");
  }
  EXPECT_EQ(app.policy.load(), nullptr);  // registered by the setup step
  EXPECT_TRUE(secret::secret_dir().has_value());
  EXPECT_FALSE(fs::exists(dir / "not-yet"));
}

TEST(AssemblyTest, FoldersFollowTheXdgVariables) {
  testing::TempDir dir;
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(desktop_data_folder(), dir / "quillora");
  if (old)
    ::setenv("XDG_DATA_HOME", old->c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace quillora::shell
