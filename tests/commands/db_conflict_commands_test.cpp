#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "commands/db_commands.h"
#include "support/db_commands_fixture.h"
#include "support/shell_fixture.h"
#include "sync/ledger/intents.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;

struct ConflictCommandsTest : testing::DbCommandsFixture {
  void SetUp() override {
    exec("INSERT INTO sync_targets(id,backend,remote_identity,root) VALUES ('t1','webdav','r','" + sync::ledger::sync_root_key(root()) + "')");
  }
  std::int64_t conflict(const std::string& target, const std::string& path, const char* local, const char* remote) {
    auto q = [](const char* v) { return v ? "'" + std::string(v) + "'" : std::string("NULL"); };
    exec("INSERT INTO sync_conflicts(target_id,file_path,local_content,remote_content,local_hash) VALUES ('" + target +
         "','" + path + "'," + q(local) + "," + q(remote) + "," + (local ? "'h'" : "NULL") + ")");
    return int_of("SELECT MAX(id) FROM sync_conflicts");
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(ConflictCommandsTest, ListAndResolveRoundTrip) {
  const auto legacy = conflict("", "Work/plan.md", "mine", "theirs");
  const auto ledger = conflict("t1", "/Work//plan.md", "mine2", nullptr);
  EXPECT_EQ(ok("list_sync_conflicts").size(), 2u);
  const Json only_legacy = ok("list_sync_conflicts", {{"targetId", "legacy"}});
  ASSERT_EQ(only_legacy.size(), 1u);
  EXPECT_EQ(only_legacy[0]["local_present"], nullptr);
  const Json of_target = ok("list_sync_conflicts", {{"targetId", "t1"}});
  ASSERT_EQ(of_target.size(), 1u);
  EXPECT_EQ(of_target[0]["local_present"], true);
  EXPECT_EQ(of_target[0]["remote_present"], false);
  EXPECT_EQ(of_target[0]["remote_versions"], 0);
  EXPECT_EQ(ok("list_sync_conflicts", {{"targetId", ""}}), Json::array());

  const Json done = ok("resolve_sync_conflict", {{"conflictId", legacy}, {"resolution", "keep_remote"}});
  const fs::path backup = app.data_dir / "sync-conflict-backups" / std::to_string(legacy) / "Work" / "plan.md";
  EXPECT_EQ(done, Json({{"file_path", "Work/plan.md"}, {"resolution", "keep_remote"}, {"backup_path", backup.string()}}));
  EXPECT_EQ(slurp(backup), "mine");
  EXPECT_EQ(err("resolve_sync_conflict", {{"conflictId", legacy}, {"resolution", "keep_local"}}), "这个冲突已经处理过了");
  EXPECT_EQ(text_of("SELECT resolution FROM sync_conflicts WHERE id=" + std::to_string(legacy)), "keep_remote");

  struct Case {
    Json args;
    std::string error;
  };
  const Case refusals[] = {
      {{{"conflictId", 999}, {"resolution", "KEEP_LOCAL"}}, "不支持的冲突解决方式"},
      {{{"conflictId", 999}, {"resolution", "keep_local"}}, "找不到对应的同步冲突"},
      {{{"conflictId", ledger}, {"resolution", "keep_local"}}, "请选择冲突原属的笔记库"},
      {{{"conflictId", ledger}, {"resolution", "keep_local"}, {"notesDir", (root() / "nope").string()}}, "笔记库不可用"},
      {{{"conflictId", ledger}, {"resolution", "keep_local"}, {"notesDir", dir().path().string()}},
       "冲突属于另一笔记库，请切回原笔记库处理"},
  };
  for (const auto& c : refusals) EXPECT_EQ(err("resolve_sync_conflict", c.args), c.error) << c.args.dump();

  const Json kept = ok("resolve_sync_conflict",
                       {{"conflictId", ledger}, {"resolution", "keep_local"}, {"notesDir", root().string() + "/"}});
  EXPECT_EQ(kept["backup_path"], nullptr) << "the remote side was a deletion: nothing to back up";
  EXPECT_EQ(ok("list_sync_conflicts"), Json::array());
}

TEST_F(ConflictCommandsTest, UnsafeStoredPathsAreRefusedAndLeftPending) {
  for (const char* path : {"../plan.md", "./plan.md", "C:/plan.md", "a:b.md"}) {
    const auto id = conflict("", path, "mine", "theirs");
    EXPECT_EQ(err("resolve_sync_conflict", {{"conflictId", id}, {"resolution", "keep_local"}}),
              "冲突文件路径不安全，已取消操作") << path;
    EXPECT_EQ(text_of("SELECT resolution FROM sync_conflicts WHERE id=" + std::to_string(id)), "pending");
  }
  const auto empty = conflict("", "//", "mine", "theirs");
  EXPECT_EQ(err("resolve_sync_conflict", {{"conflictId", empty}, {"resolution", "keep_local"}}), "冲突文件路径为空");
  EXPECT_EQ(conflict_relative_path("\\Work//plan.md"), fs::path("Work") / "plan.md");
}

}  // namespace
}  // namespace quillora::commands
