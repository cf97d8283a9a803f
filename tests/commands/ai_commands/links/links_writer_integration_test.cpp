// A link step over a large library beside note saves: the step's scan and
// scoring must not hold the writer connection.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "links_fixture.h"

namespace quillora::ai::links {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(LinksTest, SavesDuringAStepOverALargeLibraryWaitOnlyForItsShortWrites) {
  // A few notes of one folder linked against a large library of plain files,
  // which the step reads from disk and scores: far longer than a save may
  // wait, while the job itself stays small.
  constexpr int kNotes = 3000;
  for (int i = 0; i < kNotes; ++i) {
    std::ofstream(root_ / ("n" + std::to_string(i) + ".md"), std::ios::binary)
        << topic("题" + std::to_string(i) + " word" + std::to_string(i % 97));
  }
  fs::create_directories(root_ / "focus");
  for (int i = 0; i < 3; ++i) std::ofstream(root_ / "focus" / ("f" + std::to_string(i) + ".md")) << topic("焦点");
  const std::string id = create_job({{"scopePath", (root_ / "focus").string()}})["id"];
  control(id, "resume");
  // The review answers late, so the step lasts long enough for several saves
  // whatever the speed of the build; its scan and scoring come before that.
  peer.set_review_delay(1500ms);

  std::atomic<bool> done{false};
  auto stepped = std::async(std::launch::async, [&] {
    Json job = step(id);
    done = true;
    return job;
  });
  const fs::path probe = root_ / ".drafts" / "probe.md";
  fs::create_directories(probe.parent_path());
  // The time a save waits for the writer, apart from its own work.
  std::chrono::steady_clock::duration longest{};
  int saves = 0;
  const auto started = std::chrono::steady_clock::now();
  while (!done && std::chrono::steady_clock::now() - started < 60s) {
    const auto before = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(db_->writer->mutex);
      longest = std::max(longest, std::chrono::steady_clock::now() - before);
      note_repository::save_note(*db_->writer->connection, probe, "draft " + std::to_string(saves));
    }
    ++saves;
    std::this_thread::sleep_for(5ms);
  }
  const Json job = stepped.get();
  const auto step_time = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(job["status"], "running") << job.dump();
  EXPECT_EQ(job["cursor"], 1);
  EXPECT_EQ(job["suggestions"].size(), 3u);
  EXPECT_EQ(peer.chat_count(), 1u);
  // Saves ran through the whole step, and none waited for it.
  EXPECT_GE(saves, 5);
  EXPECT_LT(longest, 100ms) << "longest wait " << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                            << " ms of " << saves << " during a step of "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(step_time).count() << " ms";
}

}  // namespace
}  // namespace quillora::ai::links
