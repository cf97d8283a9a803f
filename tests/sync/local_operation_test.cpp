/*
 * Tests the process-wide lock that runs local jobs one at a time, the generation counter that
 * tells others a preempting job ran, the permit held by a sync round, and the path checks made
 * before a note is touched. Only run_local_operation advances the counter; observers compare
 * against it and waiters wake on it.
 */
#include "sync/local_operation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "access/path_policy.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

namespace quillora::sync::local_operation {
namespace {

using testing::thrown_text;

TEST(LocalOperation, PreemptingJobsAdvanceTheGenerationOthersDoNot) {
  GenerationObserver before;
  const auto start = generation().value();
  // The two forms that must not advance run first, so the observer can still be unchanged after
  // them. Three jobs in all then move the counter by one.
  EXPECT_EQ(run_local_operation_without_preemption([] { return 1; }), 1);
  EXPECT_EQ(run_local_snapshot([] { return 2; }), 2);
  EXPECT_FALSE(before.changed());
  EXPECT_EQ(run_local_operation([] { return 3; }), 3);
  EXPECT_TRUE(before.changed());
  EXPECT_EQ(generation().value(), start + 1);
  // An observer made after the advance does not see it.
  GenerationObserver after;
  EXPECT_FALSE(after.changed());
}

TEST(LocalOperation, JobsAreSerialisedAndAWaiterWakesOnAdvance) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto job = [&] {
    run_local_operation_without_preemption([&] {
      // Records the highest number of jobs seen inside at once. The sleep keeps each job in long
      // enough for the other thread to overlap it if the lock let it through, which would give 2.
      most = std::max(most.load(), ++inside);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --inside;
    });
  };
  std::thread a(job), b(job);
  a.join();
  b.join();
  EXPECT_EQ(most.load(), 1);

  // Read before the thread starts, so an advance that lands before the wait begins still counts as
  // a change.
  const auto seen = generation().version();
  std::thread advancer([] { run_local_operation([] {}); });
  EXPECT_NE(generation().wait_change(seen, std::chrono::seconds(5)), seen);
  advancer.join();
}

// An Error reaches the caller with its text unchanged, and the next job runs normally.
TEST(LocalOperation, ExpectedErrorsPassThroughAndKeepTheLockSound) {
  EXPECT_EQ(thrown_text([] { run_local_operation([]() -> int { throw Error("boom"); }); }), "boom");
  EXPECT_EQ(run_local_operation([] { return 7; }), 7);
}

// Any other exception comes back with a prefix, and from then on even snapshots are refused,
// without advancing the generation. The child reports its verdict through its exit code.
TEST(LocalOperation, AnUnhandledFailurePoisonsTheLockForGood) {
  // The lock is process-wide: poison it in a child process only.
  EXPECT_EXIT(
      {
        const auto first = thrown_text([] { run_local_operation([]() -> int { throw std::runtime_error("disk"); }); });
        const auto later = thrown_text([] { run_local_snapshot([] { return 0; }); });
        const auto start = generation().value();
        const auto again = thrown_text([] { run_local_operation([] { return 0; }); });
        const bool ok = first == std::string(kOperationFailedPrefix) + "disk" && later == kLockUnavailable &&
                        again == kLockUnavailable && generation().value() == start;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LocalOperation, RoundPermitIsExclusiveAndReturnedOnDestruction) {
  {
    auto first = try_acquire_round_permit();
    ASSERT_TRUE(first);
    EXPECT_FALSE(try_acquire_round_permit());
    auto moved = std::move(*first);
    // Destroying the moved-from permit must not give the slot back; only the end of moved does.
    first.reset();
    EXPECT_FALSE(try_acquire_round_permit());
  }
  EXPECT_TRUE(try_acquire_round_permit());
}

TEST(LocalOperation, LibraryCheckAndMarkdownPathRule) {
  testing::TempDir dir;
  const auto root = path_policy::canonicalize(dir.path());
  path_policy::PathPolicy policy(dir.path() / "data");
  EXPECT_EQ(thrown_text([&] { ensure_same_library(policy, root); }), path_policy::kNoTrustedRoot);
  policy.set_trusted_root(root);
  // A different spelling of the same folder passes, while a subfolder is not the same library.
  EXPECT_EQ(thrown_text([&] { ensure_same_library(policy, root.string() + "/./"); }), "<no error>");
  EXPECT_EQ(thrown_text([&] { ensure_same_library(policy, root / "other"); }), kLibrarySwitched);

  // No file exists yet: resolving checks only the name and place, whereas
  // require_markdown_note_path below also needs the file to be there.
  EXPECT_EQ(resolve_markdown_note_path(policy, root / "a" / "n.md"), root / "a" / "n.md");
  for (const char* name : {"n.MD", "n.txt", "n", "n.md.bak"})
    EXPECT_EQ(thrown_text([&] { resolve_markdown_note_path(policy, root / name); }), kNotMarkdown) << name;
  EXPECT_EQ(thrown_text([&] { resolve_markdown_note_path(policy, "/elsewhere/n.md"); }), path_policy::kOutsideRoot);

  // The files are created so that the refusals below come from the name. A bare .md has no
  // extension, since its leading dot begins the file name.
  for (const char* name : {"n.md", "n.MD", ".md"}) std::ofstream(root / name) << "x";
  EXPECT_EQ(require_markdown_note_path(policy, root / "n.md"), root / "n.md");
  for (const char* name : {"n.MD", ".md"})
    EXPECT_EQ(thrown_text([&] { require_markdown_note_path(policy, root / name); }), kNotMarkdown) << name;
  EXPECT_TRUE(thrown_text([&] { require_markdown_note_path(policy, root / "missing.md"); }).starts_with("无法解析路径"));
}

}  // namespace
}  // namespace quillora::sync::local_operation
