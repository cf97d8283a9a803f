/*
 * Tests the status read and the baseline reset against the fixture's ledger database. The status
 * half asks once before a target is registered, then plants rows of several kinds and checks which
 * ones are counted. The reset half goes from refused ids to a real reset, then reads back what was
 * saved.
 */
#include "sync/ledger/status.h"

#include <gtest/gtest.h>

#include "sync/ledger/conflicts.h"
#include "sync/ledger/ledger_fixture.h"
#include "sync/ledger/targets.h"
#include "sync/local_operation.h"

namespace quillora::sync::ledger::test {
namespace {

class Status : public LedgerFixture {};

TEST_F(Status, CountsOfAFoundTargetAndOfNone) {
  auto none = load_target_status(dev_.ctx(), "webdav", dev_.root(), std::nullopt).value();
  EXPECT_FALSE(none.running);
  EXPECT_EQ(none.device_id.size(), 36u);
  EXPECT_EQ(none.target_id, std::nullopt);
  EXPECT_EQ(none.round_progress, std::nullopt);

  // The delete intent below is planted under the canonical root, and must still be counted when
  // the status is asked for through the symlink.
  const std::string key = fs::canonical(dev_.root()).string();
  ASSERT_TRUE(register_sync_target(dev_.ctx(), "t1", "webdav", "id", dev_.root()));
  ASSERT_TRUE(write_baseline(dev_.ctx(), "t1", "a.MD", std::string("h"), {}));
  ASSERT_TRUE(write_baseline(dev_.ctx(), "t1", "b.png", std::string("h"), {}));
  // A baseline without a hash adds a row but no tracked file: three baselines give tracked_files
  // 2, with a.MD as the note and b.png as the resource.
  ASSERT_TRUE(write_baseline(dev_.ctx(), "t1", "gone.md", std::nullopt, {}));
  ASSERT_TRUE(record_conflict(dev_.ctx(), "t1", "c.md", std::nullopt, std::nullopt, {}, std::nullopt));
  // The conflict with an empty target_id counts as legacy, apart from the pending one of t1. The
  // ack row names 'other', so t1's delete stays pending.
  dev_.conn().execute_batch(
      "INSERT INTO sync_conflicts(file_path,target_id) VALUES ('old.md','');"
      "INSERT INTO sync_local_intents(root,rel_path,operation,content_hash) VALUES ('" + key + "','x.md','delete','h');"
      "INSERT INTO sync_intent_ack VALUES ('other',1);"
      "INSERT INTO sync_log(file_path,action,status,target_id) VALUES ('','sync_round','success','t1'),('','sync_round','failed','t1');");

  // A symlinked root finds the target its rounds registered.
  fs::create_directory_symlink(dev_.root(), dir_ / "link");
  std::optional<SyncTargetStatus> s;
  {
    // The permit stands in for a round in progress. It must go out of scope before the last check
    // can take it again.
    auto permit = local_operation::try_acquire_round_permit();
    s = load_target_status(dev_.ctx(), "webdav", dir_ / "link", std::string("id")).value();
    EXPECT_TRUE(s->running);
  }
  EXPECT_EQ(s->target_id, "t1");
  EXPECT_EQ(s->tracked_files, 2u);
  EXPECT_EQ(s->tracked_notes, 1u);
  EXPECT_EQ(s->tracked_resources, 1u);
  EXPECT_EQ(s->pending_conflicts, 1u);
  EXPECT_EQ(s->legacy_conflicts, 1u);
  EXPECT_EQ(s->pending_deletes, 1u);
  EXPECT_EQ(s->successful_operations, 1u);
  EXPECT_EQ(s->failed_operations, 1u);
  EXPECT_TRUE(local_operation::try_acquire_round_permit()) << "the status read leaves the permit free";
}

TEST_F(Status, ResetSavesThenDeletesBaselines) {
  EXPECT_EQ(reset_target_baselines(dev_.ctx(), "").error(), kResetNeedsRound);
  EXPECT_EQ(reset_target_baselines(dev_.ctx(), "nope").error(), "保存同步状态失败: Query returned no rows");
  ASSERT_TRUE(register_sync_target(dev_.ctx(), "t1", "webdav", "id", dev_.root()));
  ASSERT_TRUE(write_baseline(dev_.ctx(), "t1", "a\"b.md", std::string("h1"), {"e1"}));
  ASSERT_TRUE(write_baseline(dev_.ctx(), "t1", "gone.md", std::nullopt, {}));
  ASSERT_TRUE(reset_target_baselines(dev_.ctx(), "t1"));
  // A second reset with nothing left still succeeds and saves an empty list, which is the [] after
  // the bar in the expected text.
  ASSERT_TRUE(reset_target_baselines(dev_.ctx(), "t1"));
  EXPECT_EQ(dev_.int_of("SELECT COUNT(*) FROM sync_target_files"), 0);
  EXPECT_EQ(dev_.text_of("SELECT group_concat(baselines,'|') FROM (SELECT baselines FROM sync_reset_backups ORDER BY id)"),
            R"([["a\"b.md","h1","[\"e1\"]"],["gone.md",null,"[]"]]|[])");
}

}  // namespace
}  // namespace quillora::sync::ledger::test
