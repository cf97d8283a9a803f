/*
 * Drives an index job through start, status and cancel without a second thread: the spawner only
 * queues the job's function, and a test runs it when it wants to. These calls share one task
 * state, so a test can look at a job before it runs, cancel or replace it, then run it and compare
 * the final status with what was expected.
 */
#include "index/library_index_job.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "support/index_fixture.h"

namespace quillora::index {
namespace {

namespace fs = std::filesystem;

// Jobs are held until the test runs them, so "running" states stay put.
struct IndexJobTest : testing::IndexFixture {
  std::shared_ptr<IndexTaskState> state = std::make_shared<IndexTaskState>();
  std::mutex mutex;
  std::vector<IndexProgress> emitted;
  std::deque<std::function<void(std::stop_token)>> held;
  ProgressEmitter emit = [this](const IndexProgress& p) {
    std::lock_guard lock(mutex);
    emitted.push_back(p);
  };
  Spawner spawn = [this](std::function<void(std::stop_token)> job) { held.push_back(std::move(job)); };

  IndexProgress start() { return start_index_job(state, root_text(), db_->writer, emit, spawn); }
  // Runs the oldest held job on the calling thread, so it has ended when this returns. At least
  // one job must be held, as front() of an empty deque is undefined. The default token has no stop
  // state, so only the task state can cancel a job run this way.
  void run_next() {
    auto job = std::move(held.front());
    held.pop_front();
    job(std::stop_token{});
  }
};

TEST_F(IndexJobTest, StartJoinsARunningJobAndEndsWithAFinalRecord) {
  for (int i = 0; i < 3; ++i) write("n" + std::to_string(i) + ".md", "text");
  EXPECT_FALSE(index_job_status(*state));
  const auto first = start();
  EXPECT_EQ(first.jobId.size(), 36u);
  EXPECT_EQ(first, (IndexProgress{first.jobId, root_text(), "discovering", 0, 0, 0, 0, std::nullopt}));
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0], first);

  // The same root, in any ASCII letter case, joins the running job.
  auto upper = root_text();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(start_index_job(state, upper, db_->writer, emit, spawn).jobId, first.jobId);
  EXPECT_EQ(held.size(), 1u);
  EXPECT_EQ(emitted.size(), 1u);

  run_next();
  const auto final_status = *index_job_status(*state);
  EXPECT_EQ(final_status, (IndexProgress{first.jobId, root_text(), "completed", 3, 3, 3, 3, std::nullopt}));
  EXPECT_EQ(emitted.back(), final_status);

  // A finished job is not joined, and cancelling it changes nothing.
  EXPECT_FALSE(cancel_index_job(*state, std::nullopt));
  const auto second = start();
  EXPECT_NE(second.jobId, first.jobId);
  run_next();
  // The three files are unchanged since the first job, so nothing is left to index: all four
  // counts are zero and the message says so.
  EXPECT_EQ(*index_job_status(*state),
            (IndexProgress{second.jobId, root_text(), "completed", 0, 0, 0, 0, std::string(kUpToDateMessage)}));
}

TEST_F(IndexJobTest, CancelMatchesOnlyTheCurrentJob) {
  write("a.md", "a");
  EXPECT_FALSE(cancel_index_job(*state, std::nullopt));
  const auto job = start();
  EXPECT_FALSE(cancel_index_job(*state, std::string("other")));
  EXPECT_EQ(index_job_status(*state)->phase, "discovering");
  EXPECT_TRUE(cancel_index_job(*state, job.jobId));
  const auto status = *index_job_status(*state);
  EXPECT_EQ(status.phase, "cancelling");
  EXPECT_EQ(status.message, std::string(kCancellingMessage));
  // "cancelling" still counts as running: a start joins it.
  EXPECT_EQ(start().jobId, job.jobId);
  run_next();
  // The job was cancelled before it ran, so a.md is not counted, and the final record drops the
  // cancelling message.
  EXPECT_EQ(*index_job_status(*state), (IndexProgress{job.jobId, root_text(), "cancelled", 0, 0, 0, 0, std::nullopt}));
}

TEST_F(IndexJobTest, AReplacedJobNeverReportsAgain) {
  write("a.md", "a");
  const auto old_job = start();
  // Another library becomes current: its start replaces and cancels the old job.
  const auto other = fs::canonical(dir_.path());
  const auto new_job = start_index_job(state, other.string(), db_->writer, emit, spawn);
  EXPECT_NE(new_job.jobId, old_job.jobId);
  EXPECT_FALSE(cancel_index_job(*state, old_job.jobId));
  // Both jobs are held here, the old one in front. The count is taken after both starts, so any
  // record from the old job would raise it.
  const auto before = emitted.size();
  run_next();  // the old job
  EXPECT_EQ(emitted.size(), before);
  EXPECT_EQ(index_job_status(*state)->jobId, new_job.jobId);
  run_next();
  EXPECT_EQ(index_job_status(*state)->phase, "completed");
}

TEST_F(IndexJobTest, ScanErrorEndsTheJobWithItsText) {
  const auto missing = (root_ / "gone").string();
  const auto job = start_index_job(state, missing, db_->writer, emit, spawn);
  run_next();
  // The scan's error does not leave the job: its text becomes the message of the final record.
  EXPECT_EQ(*index_job_status(*state),
            (IndexProgress{job.jobId, missing, "error", 0, 0, 0, 0, std::string(kRootMissing)}));
}

TEST_F(IndexJobTest, StopTokenCancelsTheScan) {
  for (int i = 0; i < 5; ++i) write("n" + std::to_string(i) + ".md", "text");
  start();
  // run_next() won't do here, since it passes a token that can't be stopped.
  std::stop_source source;
  source.request_stop();
  auto job = std::move(held.front());
  held.pop_front();
  job(source.get_token());
  EXPECT_EQ(index_job_status(*state)->phase, "cancelled");
}

}  // namespace
}  // namespace quillora::index
