// Sync commands killed half-way in a process of its own (SIGKILL), then a new
// process on the same notes folder and database. full_sync_webdav: the new
// round through the command completes and no note is lost or doubled, on
// either side. reset_all_sync_data: its backup and its deletions are both
// done or both undone.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "library/note_repository_atomic.h"
#include "platform/process.h"
#include "support/killed_child.h"
#include "support/rclone_webdav.h"
#include "support/scoped_env.h"
#include "support/shell_fixture.h"
#include "support/sync_device.h"
#include "support/temp_dir.h"
#include "sync/engine/sync_paths.h"
#include "sync/ledger/targets.h"

namespace quillora::commands {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kNotes = 200;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path child_program() { return fs::read_symlink("/proc/self/exe").parent_path() / "sync_command_child"; }

class KilledCommandRound : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::RcloneWebdav::available()) GTEST_SKIP() << "rclone missing";
    child_ = child_program();
    if (!fs::exists(child_)) GTEST_SKIP() << "sync_command_child is not built";
    server_ = std::make_unique<testing::RcloneWebdav>();
  }

  // The command for the device in `base` in a child, killed once `progress()`
  // reaches a tenth of the notes.
  void killed_round(const fs::path& base, const std::function<std::size_t()>& progress) {
    const auto status = testing::kill_when(
        {.argv = {child_.string(), "round", base.string(), server_->url("/"), server_->user(), server_->password()}},
        [&] { return progress() >= kNotes / 10; });
    EXPECT_EQ(status.signal, SIGKILL) << "the round ended before it was killed";
  }

  // One round through the command in this process, as the program runs it.
  sync::SyncResult round(testing::SyncDevice& dev) {
    testing::ScopedEnv env("XDG_DATA_HOME", dev.xdg().string());
    const Json args{{"localPath", dev.notes().string()},
                    {"remoteUrl", server_->url("/")},
                    {"username", server_->user()},
                    {"password", server_->password()}};
    const Json reply = testing::value_of(testing::invoke(dev.app(), "full_sync_webdav", args, "main", 300s));
    return sync::sync_result_from_json(reply);
  }

  // The start-up passes of a new process over a killed round's side files.
  static void start_up(testing::SyncDevice& dev) {
    const fs::path recovery = dev.notes().parent_path() / "recovery";
    ASSERT_TRUE(note_repository::recover_interrupted_writes(dev.notes(), recovery / "swaps", 0s));
    ASSERT_TRUE(note_repository::remove_stale_downloads(dev.notes(), recovery / "downloads", 0s));
  }

  static std::map<std::string, std::string> notes_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& [rel, hash] : sync::engine::scan_local_files(root)) out[rel] = read_file(root / rel);
    return out;
  }

  // The ledger of a settled device: every file has its baseline, nothing is
  // waiting to be published and nothing is in conflict.
  static void expect_ledger_settled(testing::SyncDevice& dev, std::size_t files) {
    EXPECT_EQ(dev.int_of("SELECT COUNT(*) FROM sync_targets"), 1);
    EXPECT_EQ(dev.int_of("SELECT COUNT(*) FROM sync_target_files"), static_cast<std::int64_t>(files));
    EXPECT_EQ(dev.int_of("SELECT COUNT(*) FROM sync_target_outbox"), 0);
    EXPECT_EQ(dev.int_of("SELECT COUNT(*) FROM sync_conflicts"), 0);
  }

  testing::TempDir dir_;
  fs::path child_;
  std::unique_ptr<testing::RcloneWebdav> server_;
};

TEST_F(KilledCommandRound, TheNextProcessSettlesWithNothingLostOrDoubled) {
  const fs::path a_base = dir_ / "a";
  const fs::path b_base = dir_ / "b";
  std::map<std::string, std::string> written;
  for (int i = 0; i < kNotes; ++i) {
    const std::string rel = "bulk/n" + std::to_string(i) + ".md";
    written[rel] = "# Note " + std::to_string(i) + "\n";
  }
  written["assets/pic.png"] = "png";
  for (const auto& [rel, bytes] : written) {
    fs::create_directories((a_base / "notes" / rel).parent_path());
    std::ofstream(a_base / "notes" / rel, std::ios::binary) << bytes;
  }

  // Killed while uploading; the new process's round publishes the rest.
  killed_round(a_base, [&] { return testing::files_below(server_->dir()); });
  {
    testing::SyncDevice a(a_base);
    start_up(a);
    const auto ra = round(a);
    EXPECT_TRUE(ra.errors.empty()) << ra.errors.front();
    EXPECT_EQ(ra.conflicts, 0u);
    EXPECT_EQ(notes_of(a.notes()), written);
  }

  // Killed while downloading; the new process's round fetches the rest.
  fs::create_directories(b_base / "notes");
  killed_round(b_base, [&] { return testing::files_below(b_base / "notes"); });
  testing::SyncDevice b(b_base);
  start_up(b);
  const auto rb = round(b);
  EXPECT_TRUE(rb.errors.empty()) << rb.errors.front();
  EXPECT_EQ(rb.conflicts, 0u);
  EXPECT_EQ(notes_of(b.notes()), written) << "every note once, with its bytes";
  for (const auto& entry : fs::recursive_directory_iterator(b.notes())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with(note_repository::kDownloadSuffix) || name.ends_with(note_repository::kTempSuffix))
        << entry.path();
  }

  // Both sides settled: one more round each changes nothing.
  testing::SyncDevice a(a_base);
  for (testing::SyncDevice* dev : {&a, &b}) {
    const auto again = round(*dev);
    EXPECT_TRUE(again.errors.empty()) << again.errors.front();
    EXPECT_EQ(again.uploaded + again.downloaded + again.conflicts + again.deleted_remote, 0u)
        << "up " << again.uploaded << " down " << again.downloaded << " deleted " << again.deleted_remote;
    EXPECT_EQ(notes_of(dev->notes()), written);
    expect_ledger_settled(*dev, written.size());
  }
}

TEST(KilledReset, BackupAndDeletionsAreBothDoneOrBothUndone) {
  const fs::path child = child_program();
  if (!fs::exists(child)) GTEST_SKIP() << "sync_command_child is not built";
  constexpr std::int64_t kRows = 100'000;
  testing::TempDir dir;
  // Kills at several points of the child's life: before, during and after the reset.
  for (const auto delay : {100ms, 250ms, 400ms, 600ms, 900ms, 1400ms}) {
    {
      testing::SyncDevice dev(dir.path());
      if (dev.int_of("SELECT COUNT(*) FROM sync_targets") == 0) {
        ASSERT_TRUE(sync::ledger::register_sync_target(dev.ctx(), "t1", "webdav", "id", fs::canonical(dev.notes())));
      }
      dev.exec("DELETE FROM sync_reset_backups; DELETE FROM sync_target_files;"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(kRows) +
               ") INSERT INTO sync_target_files(target_id,rel_path,last_hash,heads) "
               "SELECT 't1', 'n' || i || '.md', 'h' || i, '[]' FROM n");
    }
    auto proc = platform::process::spawn({.argv = {child.string(), "reset", dir.path().string(), "t1"}});
    std::this_thread::sleep_for(delay);
    proc.kill_group(SIGKILL);
    proc.wait();

    testing::SyncDevice dev(dir.path());
    const auto backups = dev.int_of("SELECT COUNT(*) FROM sync_reset_backups");
    const auto files = dev.int_of("SELECT COUNT(*) FROM sync_target_files");
    if (backups == 0) {
      EXPECT_EQ(files, kRows) << "undone, killed after " << delay.count() << " ms";
    } else {
      EXPECT_EQ(backups, 1);
      EXPECT_EQ(files, 0) << "done, killed after " << delay.count() << " ms";
      EXPECT_EQ(dev.int_of("SELECT json_array_length(baselines) FROM sync_reset_backups"), kRows);
    }
  }
}

}  // namespace
}  // namespace quillora::commands
