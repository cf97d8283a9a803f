/*
 * Tests what an interrupted round leaves behind, both through an armed RoundYieldRecorder and
 * through a direct call of record_round_yield. A round is pre-empted by a local operation on a
 * second thread during frame.wait; whether the recorder was built before that wait decides if
 * anything is written. The constructor lays down running rows for the progress, the target and two
 * migrations, which the tests then look at again.
 */
#include "sync/engine/round_yield.h"

#include <gtest/gtest.h>

#include <thread>

#include "sync/engine/round_fixture.h"
#include "sync/local_operation.h"
#include "sync/round_progress.h"

namespace quillora::sync::engine {
namespace {

using test::RoundFixture;
namespace lo = local_operation;

// The second migration row, t2, belongs to no round here and shows that only the interrupted
// target is changed.
class RoundYield : public RoundFixture {
 protected:
  RoundYield() {
    conn().execute_batch(
        "INSERT INTO sync_targets (id, backend, remote_identity, root, updated_at) "
        "VALUES ('t1', 'webdav', 'id', '/notes', '2000-01-01 00:00:00');"
        "CREATE TABLE sync_migration_progress (target_id TEXT, state TEXT, updated_at TEXT);"
        "INSERT INTO sync_migration_progress VALUES ('t1', 'running', '2000-01-01 00:00:00'),"
        " ('t2', 'running', '2000-01-01 00:00:00');");
    RoundProgress p;
    p.state = "running";
    p.phase = "reconcile";
    save_round_progress(conn(), "t1", p);
  }
  std::int64_t interrupted_rows() {
    return int_of("SELECT COUNT(*) FROM sync_log WHERE action='sync_round' AND status='interrupted'");
  }
};

TEST_F(RoundYield, AYieldWhileArmedLeavesEveryRecordOnce) {
  const auto outcome = lo::run_preemptible([&](lo::RoundFrame& frame) {
    RoundYieldRecorder recorder(ctx(), "t1", "webdav");
    // The join keeps the wait going until the local operation is over, so the pre-emption surely
    // falls inside it. The wait does not return normally, so disarm() below is not reached and the
    // recorder still writes.
    frame.wait([](std::stop_token) { std::thread([] { lo::run_local_operation([] {}); }).join(); });
    recorder.disarm();
    return 0;
  });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), lo::kRoundYielded);
  EXPECT_EQ(load_round_progress(conn(), "t1")->state, "interrupted");
  EXPECT_EQ(text_of("SELECT last_error FROM sync_targets WHERE id='t1'"), lo::kRoundYielded);
  EXPECT_NE(text_of("SELECT updated_at FROM sync_targets WHERE id='t1'"), "2000-01-01 00:00:00");
  EXPECT_EQ(text_of("SELECT state FROM sync_migration_progress WHERE target_id='t1'"), "interrupted");
  EXPECT_EQ(text_of("SELECT state FROM sync_migration_progress WHERE target_id='t2'"), "running");
  EXPECT_EQ(interrupted_rows(), 1);
  // In SQLite, || with a NULL operand gives NULL, so this match also proves that none of the four
  // columns is NULL; file_path is an empty string.
  EXPECT_EQ(text_of("SELECT file_path || '|' || backend || '|' || target_id || '|' || error_message FROM sync_log"),
            "|webdav|t1|" + std::string(lo::kRoundYielded));
}

TEST_F(RoundYield, ADisarmedRecorderOrAYieldBeforeArmingLeavesNothing) {
  { RoundYieldRecorder(ctx(), "t1", "webdav").disarm(); }
  const auto early = lo::run_preemptible([&](lo::RoundFrame& frame) {
    // The round is left at this wait, before the recorder below exists, so nothing is armed that
    // could write.
    frame.wait([](std::stop_token) { std::thread([] { lo::run_local_operation([] {}); }).join(); });
    RoundYieldRecorder recorder(ctx(), "t1", "webdav");
    return 0;
  });
  ASSERT_FALSE(early);
  EXPECT_EQ(interrupted_rows(), 0);
  EXPECT_EQ(load_round_progress(conn(), "t1")->state, "running");
}

TEST_F(RoundYield, AFailedStepStopsTheSequenceButTheLogRowIsWritten) {
  // This payload is not JSON, so the progress step fails. The steps after it are skipped, which is
  // why last_error stays NULL and the migration stays running, yet the log row is still added.
  conn().execute_batch("UPDATE sync_round_progress SET payload='broken' WHERE target_id='t1'");
  record_round_yield(ctx(), "t1", "baidu");
  EXPECT_EQ(text_of("SELECT last_error FROM sync_targets WHERE id='t1'"), "<null>");
  EXPECT_EQ(text_of("SELECT state FROM sync_migration_progress WHERE target_id='t1'"), "running");
  EXPECT_EQ(interrupted_rows(), 1);
  record_round_yield(RoundContext{}, "t1", "baidu");  // no database: nothing, no failure
}

}  // namespace
}  // namespace quillora::sync::engine
