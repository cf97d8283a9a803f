// Rounds ended from outside: a process killed in the middle of publishing,
// and a notes folder on a full disk.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>

#include "platform/fault_points.h"
#include "support/holding_proxy.h"
#include "support/killed_child.h"
#include "support/private_mounts.h"
#include "sync/engine/download_commit.h"
#include "sync/ledger/file_sync.h"
#include "sync/ledger/outbox.h"
#include "sync/ledger/rclone_fixture.h"

namespace quillora::sync::ledger::test {
namespace {

class RoundFaults : public RcloneLedger {
 protected:
  // A ledger round of the device in `dev_dir` in a program of its own, killed
  // once `reached` holds; true when it was reached before the round ended.
  // `url` is the server's unless given (a proxy in front of it).
  bool kill_round_when(const fs::path& dev_dir, const std::function<bool()>& reached, std::string url = {}) {
    const fs::path child = fs::read_symlink("/proc/self/exe").parent_path() / "sync_ledger_round_child";
    if (url.empty()) url = server_.url("/");
    bool seen = false;
    const auto status = testing::kill_when(
        {.argv = {child.string(), dev_dir.string(), url, server_.user(), server_.password()},
         .extra_env = {{"XDG_DATA_HOME", (dir_ / "xdg").string()}}},
        [&] { return seen = reached(); }, std::chrono::seconds(120));
    EXPECT_EQ(status.signal, SIGKILL) << "the round ended before it was killed, exit "
                                      << status.code.value_or(-1);
    return seen;
  }
  std::size_t remote_events() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(server_.dir() / std::string(kEventsDir))) n += e.is_regular_file();
    return n;
  }
};

TEST_F(RoundFaults, AKilledPublishIsResumedWithOneEventPerChange) {
  // Publications go out in batches of at most kPublishBatchFiles, each
  // committed once all its events are up; the held event lies in a later
  // batch than five committed files at least.
  constexpr int kHeldAfter = static_cast<int>(kPublishBatchFiles) + 4;
  constexpr int kFiles = kHeldAfter + 10;
  for (int i = 0; i < kFiles; ++i) dev_.write("n/" + std::to_string(i) + ".md", "note " + std::to_string(i));
  const fs::path dev_dir = dev_.root().parent_path();
  // Killed while the server holds an event's upload: some files are
  // published and the next is on its way, however fast the round is.
  testing::HoldingProxy proxy(server_.port(), "PUT /" + std::string(kEventsDir) + "/", kHeldAfter);
  const bool mid_publish = kill_round_when(
      dev_dir,
      [&] {
        return proxy.held() && dev_.int_of("SELECT COUNT(*) FROM sync_target_files") >= 5 &&
               dev_.int_of("SELECT COUNT(*) FROM sync_target_outbox") > 0;
      },
      proxy.url("/"));
  ASSERT_TRUE(mid_publish) << "the child never reached a publish";
  ASSERT_FALSE(HasFailure());
  const auto done = dev_.int_of("SELECT COUNT(*) FROM sync_target_files");
  ASSERT_LT(done, kFiles);

  // The same address names the same target: the next round goes through the
  // proxy too, holding nothing now.
  proxy.release();
  auto r = round(dev_, remote::RemoteBackend(std::in_place_type<webdav::WebDavClient>, proxy.url("/"),
                                             server_.user(), server_.password()));
  expect_clean(r);
  EXPECT_EQ(dev_.int_of("SELECT COUNT(*) FROM sync_target_outbox"), 0);
  EXPECT_EQ(dev_.int_of("SELECT COUNT(*) FROM sync_target_files"), kFiles);
  EXPECT_EQ(remote_events(), static_cast<std::size_t>(kFiles)) << "one event per change, none published twice";
  expect_clean(round(dev_b_));
  EXPECT_EQ(notes_of(dev_b_), notes_of(dev_));
}

// A first download killed part-way: every baseline row names a file that is
// on disk with that content, no download file stays, and the next round
// finishes the library and indexes what the killed one placed.
TEST_F(RoundFaults, AKilledDownloadLeavesNoRowNamingAMissingFile) {
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i)
    dev_.write("d" + std::to_string(i % 7) + "/" + std::to_string(i) + ".md", "# note " + std::to_string(i));
  expect_clean(round(dev_));
  const fs::path b_dir = dev_b_.root().parent_path();
  const bool mid_download =
      kill_round_when(b_dir, [&] { return dev_b_.int_of("SELECT COUNT(*) FROM sync_target_files") > 0; });
  ASSERT_TRUE(mid_download) << "the child never recorded a download";
  ASSERT_FALSE(HasFailure());

  SQLite::Statement rows(dev_b_.conn().sqlite(), "SELECT rel_path,last_hash FROM sync_target_files");
  int recorded = 0;
  while (rows.executeStep()) {
    const std::string rel = rows.getColumn(0).getString();
    ASSERT_TRUE(fs::exists(dev_b_.root() / rel)) << rel << " is recorded and missing";
    EXPECT_EQ(content_hash_hex(dev_b_.read(rel)), rows.getColumn(1).getString()) << rel;
    ++recorded;
  }
  EXPECT_GT(recorded, 0);

  auto r = round(dev_b_);
  expect_clean(r);
  EXPECT_EQ(notes_of(dev_b_), notes_of(dev_));
  EXPECT_EQ(dev_b_.int_of("SELECT COUNT(*) FROM sync_target_files"), kFiles);
  EXPECT_EQ(dev_b_.int_of("SELECT COUNT(*) FROM notes"), kFiles) << "every note placed is indexed";
  for (const auto& e : fs::recursive_directory_iterator(dev_b_.root()))
    EXPECT_FALSE(e.path().string().ends_with(".quillora-download")) << e.path();
}

// A first download's apply with each of its writes, flushes, renames and
// commits failed in turn (ENOSPC, EIO, SQLITE_FULL, SQLITE_BUSY): the round
// reports an error, each note holds its bytes before or after, no download
// file stays, and the next round brings the device up to date.
TEST_F(RoundFaults, ADownloadFailedAtAnyStepLeavesEachNoteBeforeOrAfter) {
  namespace fp = platform::fault_points;
  dev_.write("会议.md", "# 会议\n\nSee [[Plan]].\n");
  dev_.write("Projects/Plan.md", "# Plan\n\n```sh\necho ok\n```\n");
  dev_.write("Projects/img.png", "\x89PNG\r\n");
  dev_.write("新しい.md", "---\naliases: [new]\n---\nΝέο\n");
  expect_clean(round(dev_));
  int runs = 0;
  // A device of its own for each run.
  auto fresh = [&] { return dir_ / ("run" + std::to_string(runs++)); };
  std::map<std::string, std::string> before, after;
  long steps[4];
  SyncResult done;
  std::int64_t logged = 0;
  {
    Device clean(fresh());
    before = notes_of(clean);
    fp::reset();
    done = round(clean);
    expect_clean(done);
    for (int i = 0; i < 4; ++i) steps[i] = fp::count(static_cast<fp::Step>(i));
    fp::reset();
    after = notes_of(clean);
    logged = clean.int_of("SELECT count(*) FROM sync_log");
  }
  ASSERT_NE(before, after);
  ASSERT_EQ(after, notes_of(dev_));
  ASSERT_GT(steps[0], 0);
  ASSERT_GT(steps[1], 0);
  ASSERT_GT(steps[2], 0);
  ASSERT_GT(steps[3], 0);
  std::cout << "steps: " << steps[0] << " writes, " << steps[1] << " flushes, " << steps[2] << " renames, " << steps[3]
            << " commits\n";
  const std::pair<fp::Step, int> faults[] = {{fp::Step::write, ENOSPC},
                                             {fp::Step::flush, EIO},
                                             {fp::Step::rename, EIO},
                                             {fp::Step::commit, SQLITE_FULL},
                                             {fp::Step::commit, SQLITE_BUSY}};
  for (const auto& [step, error] : faults) {
    const long n = steps[static_cast<int>(step)];
    for (long k = 1; k <= n; ++k) {
      SCOPED_TRACE("step kind " + std::to_string(static_cast<int>(step)) + " #" + std::to_string(k) + " of " +
                   std::to_string(n) + ", error " + std::to_string(error));
      Device d(fresh());
      fp::arm(step, k, error);
      const auto r = round(d);
      fp::reset();
      // The round's log rows are records, written on a best-effort basis: a
      // success is one whose only loss is such a row.
      if (r.errors.empty()) {
        EXPECT_EQ(d.int_of("SELECT count(*) FROM sync_log"), logged - 1) << "reported success";
        EXPECT_EQ(r, done);
        EXPECT_EQ(notes_of(d), after);
      }
      const auto now = notes_of(d);
      for (const auto& [rel, bytes] : now)
        EXPECT_TRUE((before.contains(rel) && before.at(rel) == bytes) || (after.contains(rel) && after.at(rel) == bytes))
            << rel << " holds " << bytes;
      for (const auto& [rel, bytes] : before)
        EXPECT_TRUE(now.contains(rel) || !after.contains(rel)) << rel << " is gone";
      for (const auto& e : fs::recursive_directory_iterator(d.root()))
        EXPECT_FALSE(e.path().string().ends_with(".quillora-download")) << e.path();
      expect_clean(round(d));
      EXPECT_EQ(notes_of(d), after);
      if (HasFailure()) return;
    }
  }
}

TEST_F(RoundFaults, AFullDiskFailsThePathKeepsTheFileAndWritesNoBaseline) {
  dev_.write("small.md", "one");
  dev_.write("big.bin", "v1");
  expect_clean(round(dev_));
  const std::string big(256 * 1024, 'x');
  const fs::path full_dir = dir_ / "dev_full";
  fs::create_directories(full_dir / "notes");
  const fs::path dev_dir = dev_.root().parent_path();
  bool passed = false;
  const bool ran = testing::in_private_mounts(
      [&] {
        auto fail = [](const std::string& what) {
          std::cerr << what << "\n";
          return false;
        };
        if (::mount("none", (full_dir / "notes").c_str(), "tmpfs", 0, "size=64k") != 0) return false;
        const auto backend = fresh_backend();
        Device a(dev_dir);
        Device b(full_dir);
        auto r = round(b, backend);
        if (!r.errors.empty() || b.read("big.bin") != "v1") return fail("first round: " + r.errors.front());

        a.write("big.bin", big);
        a.write("small.md", "two");
        if (!round(a, backend).errors.empty()) return fail("publish of the big file failed");
        r = round(b, backend);
        const std::string expected = std::string(engine::kWriteTempFailed) + "No space left on device (os error 28)";
        if (r.errors != std::vector<std::string>{"big.bin: " + expected})
          return fail("full disk: " + (r.errors.empty() ? std::string("no error") : r.errors.front()));
        if (b.read("big.bin") != "v1" || b.read("small.md") != "two") return fail("files after the full disk");
        if (b.text_of("SELECT last_hash FROM sync_target_files WHERE rel_path='big.bin'") != content_hash_hex("v1"))
          return fail("a baseline was written for the failed path");
        if (b.text_of("SELECT error_message FROM sync_log WHERE action='file_sync' AND file_path='big.bin'") != expected)
          return fail("no failed path in the log");
        for (const auto& e : fs::recursive_directory_iterator(b.root()))
          if (e.path().string().ends_with(".quillora-download")) return fail("a download file was left behind");

        // With space again the next round takes the file.
        if (::mount(nullptr, (full_dir / "notes").c_str(), nullptr, MS_REMOUNT, "size=4m") != 0) return false;
        r = round(b, backend);
        if (!r.errors.empty()) return fail("after the remount: " + r.errors.front());
        return b.read("big.bin") == big || fail("the big file did not arrive");
      },
      passed);
  if (!ran) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_TRUE(passed);
}

}  // namespace
}  // namespace quillora::sync::ledger::test
