// Two devices, each with its own notes and data folder, syncing through one
// real WebDAV server (rclone). After each scenario both folders, the remote
// files and the tables agree, and one more round on each side is all skipped.
#include "sync/engine/manifest_round.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "core/hash.h"
#include "library/library_metadata.h"
#include "library/note_repository_atomic.h"
#include "platform/process.h"
#include "support/killed_child.h"
#include "support/rclone_webdav.h"
#include "support/sync_device.h"
#include "support/temp_dir.h"
#include "sync/engine/remote_metadata.h"
#include "sync/engine/sync_paths.h"
#include "sync/engine/transfers.h"
#include "sync/ledger/change.h"
#include "sync/local_operation.h"

namespace quillora::sync::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives the same form as the hashes in the manifest, so remote bytes can be checked against their
// entries.
std::string h(const std::string& bytes) { return hash::sha256_hex(bytes); }

// A file that cannot be opened reads as an empty string. Use remote() where missing and empty must
// be told apart.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two devices share one backend, while the checks read the server's folder straight from disk and
// so do not rely on the client under test. Expected results list uploaded, downloaded, conflicts,
// skipped, deleted_remote and errors, in that order: {1, 0, 0, 2, 0, {}} is one upload and two
// skipped files.
class TwoDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the unset pointers below are not
    // touched.
    if (!testing::RcloneWebdav::available()) GTEST_SKIP() << "rclone is not installed";
    server_ = std::make_unique<testing::RcloneWebdav>();
    // Created on disk before any round, so that the folder the client's URL names already exists.
    fs::create_directories(remote_dir());
    backend_ = std::make_unique<remote::RemoteBackend>(std::in_place_type<webdav::WebDavClient>, url(),
                                                       server_->user(), server_->password());
    a_ = std::make_unique<testing::SyncDevice>(dir_ / "a");
    b_ = std::make_unique<testing::SyncDevice>(dir_ / "b");
  }

  std::string url() const { return server_->url("/sync/"); }
  fs::path remote_dir() const { return server_->dir() / "sync"; }
  testing::SyncDevice& a() { return *a_; }
  testing::SyncDevice& b() { return *b_; }
  SyncResult round(testing::SyncDevice& dev) { return dev.round(*backend_); }
  std::optional<std::string> remote(const std::string& rel) {
    const fs::path p = remote_dir() / rel;
    if (!fs::exists(p)) return std::nullopt;
    return read_file(p);
  }
  // Dereferences the file's content unchecked, so call it only once a round has written a
  // manifest. The same holds for deleted_log.
  Manifest manifest() { return parse_manifest(*remote(std::string(kManifestFile))); }
  DeletedLog deleted_log() { return parse_deleted_log(*remote(std::string(kDeletedLogFile))); }
  std::int64_t rows(testing::SyncDevice& dev, const std::string& action) {
    return dev.int_of("SELECT count(*) FROM sync_log WHERE action = '" + action + "'");
  }

  // Both sides agree and a further round on each is all skipped.
  void settled() {
    // Runs a round on A and then on B, so it changes state if the devices have not converged yet.
    // Call it at the end of a scenario, or between two halves that each end in agreement.
    for (auto* dev : {a_.get(), b_.get()}) {
      const auto again = round(*dev);
      // front() is evaluated only when the expectation fails, and then the list has an element.
      EXPECT_TRUE(again.errors.empty()) << again.errors.front();
      EXPECT_EQ(again.uploaded + again.downloaded + again.conflicts + again.deleted_remote, 0u)
          << "up " << again.uploaded << " down " << again.downloaded << " conflicts " << again.conflicts;
    }
    const auto files = manifest().files;
    EXPECT_EQ(scan_local_files(a().notes()), scan_local_files(b().notes()));
    // Builds the scan's own type from the manifest, so that one comparison covers both paths and
    // hashes.
    EXPECT_EQ(LocalSnapshot(files.begin(), files.end()), scan_local_files(a().notes()));
    // A file absent on the server becomes the hash of "<missing>", which fails the comparison and
    // names the path instead of dereferencing an empty optional.
    for (const auto& [rel, hash] : files) EXPECT_EQ(h(remote(rel).value_or("<missing>")), hash) << rel;
    for (auto* dev : {a_.get(), b_.get()}) {
      // A file deleted here because of a remote entry may keep its old row; it is never used again.
      EXPECT_GE(dev->int_of("SELECT count(*) FROM sync_state"), static_cast<std::int64_t>(files.size()));
      for (const auto& [rel, hash] : files)
        EXPECT_EQ(dev->text_of("SELECT last_hash FROM sync_state WHERE rel_path = '" + rel + "'"), hash) << rel;
      EXPECT_EQ(dev->int_of("SELECT count(*) FROM sync_conflicts WHERE resolution = 'pending'"), 0);
      EXPECT_EQ(dev->int_of("SELECT count(*) FROM deleted_log WHERE synced = 0"), 0);
    }
  }

  // A's notes in sub/ and an image, synced to an empty B.
  void first_sync() {
    save(a(), "sub/beta.md", "# Beta\n");
    save(a(), "sub/alpha.md", "# Alpha\nsee [[beta]]\n");
    // Written to disk without the note command, as an image has no note row. The first byte, 0x89,
    // is not valid UTF-8 here, so the transfer has to keep raw bytes. The length 6 covers the
    // whole literal.
    a().write("assets/pic.png", std::string("\x89PNG\r\n", 6));
    // Two notes and one image make three uploads, then three downloads on B. A failed ASSERT
    // leaves only this helper; the calling test carries on.
    ASSERT_EQ(round(a()), (SyncResult{3, 0, 0, 0, 0, {}}));
    ASSERT_EQ(round(b()), (SyncResult{0, 3, 0, 0, 0, {}}));
  }

  std::string note_path(testing::SyncDevice& dev, const std::string& rel) { return (dev.notes() / rel).string(); }
  // A note saved through the note command, so that its row exists.
  void save(testing::SyncDevice& dev, const std::string& rel, const std::string& content) {
    fs::create_directories((dev.notes() / rel).parent_path());
    // As in first_sync, a failed ASSERT returns from save alone and does not stop the test.
    ASSERT_EQ(testing::error_of(dev.call("write_note", {{"filePath", note_path(dev, rel)}, {"content", content}})),
              "<ok: null>");
  }
  // Counts regular files below a .trash folder at any depth; the folders themselves do not count.
  static std::size_t trashed(testing::SyncDevice& dev) {
    std::size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dev.notes()))
      if (entry.is_regular_file() && entry.path().string().find("/.trash/") != std::string::npos) ++n;
    return n;
  }

  // Members are destroyed in reverse order: the devices first, then the backend, then the server,
  // and last the folder that holds the devices' data. Keep dir_ first, or that folder goes while
  // the devices still use it.
  testing::TempDir dir_;
  std::unique_ptr<testing::RcloneWebdav> server_;
  std::unique_ptr<remote::RemoteBackend> backend_;
  std::unique_ptr<testing::SyncDevice> a_;
  std::unique_ptr<testing::SyncDevice> b_;
};

TEST_F(TwoDevices, FirstSyncToAnEmptyDevice) {
  first_sync();
  EXPECT_EQ(manifest().files.size(), 3u);
  // The deletion log is written even when nothing was deleted, so deleted_log() can be used after
  // a first round.
  EXPECT_EQ(*remote(std::string(kDeletedLogFile)), R"({"deleted":[]})");
  EXPECT_EQ(b().read("assets/pic.png"), a().read("assets/pic.png"));
  const std::string alpha = b().text_of("SELECT id FROM notes WHERE file_path = '" + note_path(b(), "sub/alpha.md") + "'");
  // The title comes from the file name, alpha, and not from the heading "# Alpha".
  EXPECT_EQ(b().text_of("SELECT title FROM notes WHERE id = '" + alpha + "'"), "alpha");
  EXPECT_EQ(b().text_of("SELECT content FROM notes WHERE id = '" + alpha + "'"), "# Alpha\nsee [[beta]]\n");
  // Three files arrived but only two are notes; the image gets no row.
  EXPECT_EQ(b().int_of("SELECT count(*) FROM notes"), 2);
  settled();
}

// Names that have no faithful sync path are told by every round, after the
// round's own outcome, and nothing else changes.
TEST_F(TwoDevices, EveryRoundTellsTheNamesItLeftOut) {
  a().write("ok.md", "ok");
  // The byte 0xFF occurs in no UTF-8 text. In the message it is shown as U+FFFD, the bytes ef bf
  // bd expected below.
  a().write("bad\xff.md", "b");
  a().write("back\\slash.md", "s");
  const std::vector<std::string> told{
      std::string(ledger::kNotPortablePrefix) + "back\\slash.md（名称含有反斜杠）",
      std::string(ledger::kNotPortablePrefix) + "bad\xef\xbf\xbd.md（名称不是 UTF-8）"};
  for (int i = 0; i < 2; ++i) {
    auto r = round(a());
    // ok.md goes up in the first round only, while both names are reported again in the second.
    EXPECT_EQ(r.uploaded, i == 0 ? 1u : 0u);
    auto errors = r.errors;
    // Sorted so that the order in which the folder is scanned does not matter; "back" comes before
    // "bad".
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, told);
    // A left-out name is a notice, which callers can tell from a failed round by its kind.
    EXPECT_EQ(r.kind_of(0), StoreErrorKind::kNotice);
  }
  EXPECT_EQ(manifest().files.size(), 1u);
}

// Download files of a killed round go at the start of the next round; one
// whose writer still holds it stays, and so does any other name.
TEST_F(TwoDevices, TheNextRoundRemovesDownloadFilesAKilledRoundLeft) {
  // The first two names carry 32 hex digits between the fixed parts. The third has the same prefix
  // and suffix but other text between them, so it is not taken for a leftover.
  const std::string orphan = "sub/.download.0123456789abcdef0123456789abcdef.quillora-download";
  const std::string busy = ".download.fedcba9876543210fedcba9876543210.quillora-download";
  const std::string other = "sub/.download.not-ours.quillora-download";
  a().write("sub/a.md", "a");
  for (const auto& rel : {orphan, busy, other}) a().write(rel, std::string(5 << 20, 'x'));
  // A lock taken with flock belongs to the open file, not to the process. A lock held through this
  // descriptor therefore blocks the round's own attempt, as a live writer's would. Closing the
  // descriptor releases it.
  const int held = ::open((a().notes() / busy).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto first = round(a());
  EXPECT_TRUE(first.errors.empty()) << first.errors.front();
  EXPECT_FALSE(fs::exists(a().notes() / orphan));
  EXPECT_TRUE(fs::exists(a().notes() / busy));
  EXPECT_TRUE(fs::exists(a().notes() / other));
  ::close(held);
  ASSERT_TRUE(round(a()).errors.empty());
  // With the lock gone, the same file is now a leftover and the next round removes it.
  EXPECT_FALSE(fs::exists(a().notes() / busy));
  ASSERT_TRUE(round(b()).errors.empty());
  EXPECT_EQ(b().read("sub/a.md"), "a");
  EXPECT_FALSE(b().read(other)) << "a download file is never synced";
}

TEST_F(TwoDevices, FirstSyncOfTwoFilledDevices) {
  a().write("same.md", "same\n");
  b().write("same.md", "same\n");
  a().write("diff.md", "from a\n");
  b().write("diff.md", "from b\n");
  ASSERT_EQ(round(a()), (SyncResult{2, 0, 0, 0, 0, {}}));
  // same.md has equal bytes on both sides and is skipped although B has no earlier state for it.
  // diff.md differs with no common base, so it is a conflict.
  ASSERT_EQ(round(b()), (SyncResult{0, 0, 1, 1, 0, {}}));
  EXPECT_EQ(b().text_of("SELECT action FROM sync_log WHERE file_path = 'diff.md' ORDER BY id DESC"),
            "first_sync_conflict");
  // A conflict leaves both versions where they are until a choice is stored.
  EXPECT_EQ(b().read("diff.md"), "from b\n");
  EXPECT_EQ(remote("diff.md"), "from a\n");

  // Stands in for the user's choice. The next round reads it, uploads B's text and marks the row
  // applied, so the choice is not used a second time.
  b().exec("UPDATE sync_conflicts SET resolution = 'keep_local', resolved_at = datetime('now')");
  ASSERT_EQ(round(b()), (SyncResult{1, 0, 0, 1, 0, {}}));
  EXPECT_EQ(b().text_of("SELECT resolution FROM sync_conflicts"), "applied_keep_local");
  ASSERT_EQ(round(a()), (SyncResult{0, 1, 0, 1, 0, {}}));
  EXPECT_EQ(a().read("diff.md"), "from b\n");
  // The download replaced A's own text, and the one backup file holds what was there before.
  EXPECT_EQ(testing::files_below(a().backups()), 1u);
  settled();
}

TEST_F(TwoDevices, EditOnOneSide) {
  first_sync();
  a().write("sub/beta.md", "# Beta two\nnow [[alpha]]\n");
  // The two skipped files are alpha.md and the image.
  ASSERT_EQ(round(a()), (SyncResult{1, 0, 0, 2, 0, {}}));
  ASSERT_EQ(round(b()), (SyncResult{0, 1, 0, 2, 0, {}}));
  const std::string beta = b().text_of("SELECT id FROM notes WHERE file_path = '" + note_path(b(), "sub/beta.md") + "'");
  EXPECT_EQ(b().text_of("SELECT title FROM notes WHERE id = '" + beta + "'"), "beta");
  EXPECT_EQ(b().text_of("SELECT content FROM notes WHERE id = '" + beta + "'"), "# Beta two\nnow [[alpha]]\n");
  // The new link is found on B, so the download also rebuilt the backlinks and not just the stored
  // content.
  EXPECT_EQ(b().int_of("SELECT count(*) FROM backlinks WHERE source_note_id = '" + beta + "'"), 1);
  settled();
}

TEST_F(TwoDevices, EditOnBothSides) {
  first_sync();
  a().write("sub/beta.md", "# Beta by a\n");
  b().write("sub/beta.md", "# Beta by b\n");
  ASSERT_EQ(round(a()).uploaded, 1u);
  ASSERT_EQ(round(b()), (SyncResult{0, 0, 1, 2, 0, {}}));
  // An open conflict is reported again by each round, but the existing row is refreshed; the count
  // below stays at 1.
  ASSERT_EQ(round(b()), (SyncResult{0, 0, 1, 2, 0, {}}));
  EXPECT_EQ(b().int_of("SELECT count(*) FROM sync_conflicts"), 1);
  EXPECT_EQ(b().text_of("SELECT local_content || '|' || remote_content FROM sync_conflicts"),
            "# Beta by b\n|# Beta by a\n");
  b().exec("UPDATE sync_conflicts SET resolution = 'keep_remote', resolved_at = datetime('now')");
  // keep_remote counts as a download. B's own edit is overwritten and goes to the backups first.
  ASSERT_EQ(round(b()), (SyncResult{0, 1, 0, 2, 0, {}}));
  EXPECT_EQ(b().read("sub/beta.md"), "# Beta by a\n");
  EXPECT_EQ(testing::files_below(b().backups()), 1u);
  settled();
}

TEST_F(TwoDevices, DeletionsReachTheOtherDevice) {
  first_sync();
  // The two deletions take different ways: the note goes through the command, the image vanishes
  // straight from disk. Both must reach the server.
  EXPECT_EQ(testing::error_of(a().call("delete_note", {{"filePath", note_path(a(), "sub/beta.md")}})), "<ok: null>");
  fs::remove(a().notes() / "assets/pic.png");
  const auto ra = round(a());
  // Only one of the two deletions is counted here, yet both files leave the server and both get a
  // log entry.
  EXPECT_EQ(ra, (SyncResult{0, 0, 0, 1, 1, {}}));
  EXPECT_FALSE(remote("sub/beta.md"));
  EXPECT_FALSE(remote("assets/pic.png"));
  const auto log = deleted_log().deleted;
  ASSERT_EQ(log.size(), 2u);
  // An entry carries the hash of the deleted bytes, which for these files is the content of the
  // first sync.
  for (const auto& entry : log)
    EXPECT_EQ(entry.hash, entry.rel_path == "sub/beta.md" ? h("# Beta\n") : h(std::string("\x89PNG\r\n", 6)));

  const auto rb = round(b());
  // On the receiving side the last counter stands for files removed locally: beta.md and the
  // image, with alpha.md skipped.
  EXPECT_EQ(rb, (SyncResult{0, 0, 0, 1, 2, {}}));
  EXPECT_FALSE(b().exists("sub/beta.md"));
  EXPECT_FALSE(b().exists("assets/pic.png"));
  EXPECT_GE(trashed(b()), 1u);
  EXPECT_EQ(testing::files_below(b().backups()), 1u);
  settled();
}

TEST_F(TwoDevices, AnEditWinsOverADeletionInEitherOrder) {
  first_sync();
  // A deletes first, B's edit comes later.
  ASSERT_EQ(testing::error_of(a().call("delete_note", {{"filePath", note_path(a(), "sub/beta.md")}})), "<ok: null>");
  b().write("sub/beta.md", "# Beta kept by b\n");
  ASSERT_TRUE(round(a()).errors.empty());
  // A's deletion is already on the server, but B's text has changed since the last sync, so it is
  // uploaded instead of being removed. A then gets the note back as an ordinary download.
  ASSERT_EQ(round(b()).uploaded, 1u);
  ASSERT_EQ(round(a()).downloaded, 1u);
  EXPECT_EQ(a().read("sub/beta.md"), "# Beta kept by b\n");
  settled();

  // B edits first, A's deletion comes later.
  b().write("sub/alpha.md", "# Alpha kept by b\n");
  ASSERT_EQ(round(b()).uploaded, 1u);
  ASSERT_EQ(testing::error_of(a().call("delete_note", {{"filePath", note_path(a(), "sub/alpha.md")}})), "<ok: null>");
  // This time the server holds B's newer text when A's deletion arrives. The deletion does not
  // apply to it, so nothing is deleted remotely and A downloads the note again.
  const auto ra = round(a());
  EXPECT_EQ(ra.downloaded, 1u);
  EXPECT_EQ(ra.deleted_remote, 0u);
  EXPECT_EQ(a().read("sub/alpha.md"), "# Alpha kept by b\n");
  settled();
}

// A download that fails for a reason of its own is no missing remote file,
// whatever the note is called: the manifest keeps it and nothing is deleted.
TEST_F(TwoDevices, AFailedDownloadIsNoDeletionWhateverTheNoteIsCalled) {
  // The names contain phrases that error messages use for a missing file: "not found", "不存在" (does
  // not exist) and "404)". An error text that quotes the path must not be read as one of those.
  const std::vector<std::string> names = {"sub/Page not found.md", "sub/不存在的猫.md", "sub/Error 404) log.md"};
  for (const auto& rel : names) save(a(), rel, "# kept\n");
  ASSERT_EQ(round(a()), (SyncResult{3, 0, 0, 0, 0, {}}));
  // On B each name is taken by an empty folder, so every commit there is refused.
  for (const auto& rel : names) fs::create_directories(b().notes() / rel);

  const auto rb = round(b());
  EXPECT_EQ(rb.downloaded, 0u);
  ASSERT_EQ(rb.errors.size(), 3u);
  for (const auto& error : rb.errors) EXPECT_NE(error.find(kLocalChangedPrefix), std::string::npos) << error;
  // A repair row would mean that the failure had been taken for a file missing on the server.
  EXPECT_EQ(rows(b(), "manifest_missing_file_repair"), 0);
  const auto files = manifest().files;
  for (const auto& rel : names) EXPECT_TRUE(files.contains(rel)) << rel;
  // The log may be absent or empty; either way no deletion was published.
  if (const auto log = remote(std::string(kDeletedLogFile))) {
    EXPECT_TRUE(parse_deleted_log(*log).deleted.empty());
  }

  // A keeps its notes, and B gets them once the folders are gone.
  EXPECT_TRUE(round(a()).errors.empty());
  for (const auto& rel : names) EXPECT_TRUE(a().exists(rel)) << rel;
  // fs::remove throws on a folder that is not empty, so this also shows that the refused downloads
  // left nothing inside.
  for (const auto& rel : names) fs::remove(b().notes() / rel);
  EXPECT_EQ(round(b()).downloaded, 3u);
  settled();
}

TEST_F(TwoDevices, ARenameMovesTheNote) {
  first_sync();
  // Renamed on disk, without a command, so the round sees one path gone and a new one. That gives
  // one upload and one deletion, with the other two files skipped.
  fs::rename(a().notes() / "sub/beta.md", a().notes() / "sub/gamma.md");
  ASSERT_EQ(round(a()), (SyncResult{1, 0, 0, 2, 1, {}}));
  ASSERT_EQ(round(b()), (SyncResult{0, 1, 0, 2, 1, {}}));
  EXPECT_EQ(b().read("sub/gamma.md"), "# Beta\n");
  EXPECT_FALSE(b().exists("sub/beta.md"));
  EXPECT_GE(trashed(b()), 1u);
  settled();
}

TEST_F(TwoDevices, AHostileRemoteChangesNothingOutside) {
  first_sync();
  testing::TempDir outside;
  std::ofstream(outside / "x.md") << "outside";
  // Makes a path that looks local, link/x.md, lead out of B's folder.
  fs::create_directory_symlink(outside.path(), b().notes() / "link");
  const std::string vault = b().read(".quillora-vault-id").value_or("<none>");
  auto files = manifest().files;
  // One entry for each way out or in: a parent path, the vault's own id file, the trash, the
  // symlink, and a name with a NUL byte. The last needs its length, 6, because a plain literal
  // would end at the NUL and become the ordinary name a.md.
  const std::unordered_map<std::string, std::string> hostile = {{"../x.md", h("1")},
                                                                {".quillora-vault-id", h("2")},
                                                                {".trash/e/x.md", h("3")},
                                                                {"link/x.md", h("4")},
                                                                {std::string("a.md\0b", 6), h("5")}};
  files.insert(hostile.begin(), hostile.end());
  // Puts real files behind three of the entries, so that a download would find something to fetch
  // if one were tried.
  for (const char* rel : {".trash/e/x.md", "link/x.md", ".quillora-vault-id"}) {
    fs::create_directories((remote_dir() / rel).parent_path());
    std::ofstream(remote_dir() / rel) << "hostile";
  }
  std::ofstream(remote_dir() / std::string(kManifestFile), std::ios::trunc) << serialize_manifest(Manifest{files});

  // Only the three genuine files are counted, all as skipped; the refused entries give neither
  // errors nor counts.
  EXPECT_EQ(round(b()), (SyncResult{0, 0, 0, 3, 0, {}}));
  EXPECT_EQ(manifest().files, files);  // written back as read
  EXPECT_EQ(read_file(outside / "x.md"), "outside");
  // Still only x.md: nothing was written next to it either.
  EXPECT_EQ(testing::files_below(outside.path()), 1u);
  EXPECT_EQ(b().read(".quillora-vault-id").value_or("<none>"), vault);
  EXPECT_FALSE(b().exists(".trash/e/x.md"));

  // A deletion entry through the link is refused and blocks the commit.
  std::ofstream(remote_dir() / std::string(kDeletedLogFile), std::ios::trunc)
      << serialize_deleted_log(DeletedLog{{{"link/x.md", "2026-01-01T00:00:00+00:00", h("4")}}});
  const auto refused = round(b());
  ASSERT_EQ(refused.errors.size(), 1u);
  EXPECT_EQ(read_file(outside / "x.md"), "outside");
  // The manifest stays as it was, because the refused entry ended the round with an error before
  // its commit.
  EXPECT_EQ(manifest().files, files);
}

TEST_F(TwoDevices, APreemptingCommandMakesTheRoundYield) {
  for (int i = 0; i < 100; ++i) a().write("bulk/n" + std::to_string(i) + ".md", "# " + std::to_string(i) + "\n");
  // Waits until ten files have reached the server, so the round is well under way, and then runs
  // one empty operation. The stop check lets the wait end if the uploads never get that far.
  std::jthread command([&](std::stop_token stop) {
    while (!stop.stop_requested() && testing::files_below(remote_dir()) < 10) std::this_thread::sleep_for(1ms);
    local_operation::run_local_operation([] {});
  });
  // The result holds the yield message alone with all counters at zero, although some files were
  // already uploaded.
  EXPECT_EQ(round(a()), SyncResult::from_error(std::string(local_operation::kRoundYielded)));
  command.request_stop();
  // Joined before the next round, so that the operation cannot interrupt that one as well.
  command.join();
  // No manifest and no sync_state rows: the uploads were not recorded on either side. The next
  // round therefore starts from an empty state and still has to converge.
  EXPECT_FALSE(remote(std::string(kManifestFile)));
  EXPECT_EQ(a().int_of("SELECT count(*) FROM sync_state"), 0);
  EXPECT_TRUE(round(a()).errors.empty());
  ASSERT_TRUE(round(b()).errors.empty());
  settled();
}

TEST_F(TwoDevices, KilledRoundsConverge) {
  // The round to be killed runs in a separate program, because SIGKILL cannot be caught and would
  // end the test itself. It is looked for beside the test binary, through Linux's /proc.
  const std::string child = (fs::read_symlink("/proc/self/exe").parent_path() / "sync_round_child").string();
  if (!fs::exists(child)) GTEST_SKIP() << "sync_round_child is not built";
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) a().write("bulk/n" + std::to_string(i) + ".md", "# Note " + std::to_string(i) + "\n");
  a().write("assets/pic.png", "png");

  // Kills the round of `dev` once `count()` passes a tenth of the files.
  auto killed_round = [&](testing::SyncDevice& dev, const std::function<std::size_t()>& count) {
    // The child gets the folder above notes, so it works on the same data as the device object
    // here. The limit is 300 / 10 = 30 files, far enough below the total to catch the round
    // midway.
    const auto status = testing::kill_when(
        {.argv = {child, dev.notes().parent_path().string(), url(), server_->user(), server_->password()}},
        [&] { return count() >= kFiles / 10; }, 60s);
    // Any other ending means the child finished or failed on its own, and the rest would test no
    // interruption.
    EXPECT_EQ(status.signal, SIGKILL) << "the round ended before it was killed";
  };

  killed_round(a(), [&] { return testing::files_below(remote_dir()); });
  // At least 30 files are on the server by now but no manifest, so other devices cannot mistake
  // the partial upload for a full one.
  EXPECT_FALSE(remote(std::string(kManifestFile)));
  ASSERT_TRUE(round(a()).errors.empty());

  killed_round(b(), [&] { return testing::files_below(b().notes()); });
  // Clears the download files the killed child left behind before B syncs again; the loop below
  // checks that none is left after the round.
  auto removed = note_repository::remove_stale_downloads(b().notes(), dir_ / "b" / "recovery", 0s);
  ASSERT_TRUE(removed) << removed.error();
  const auto rb = round(b());
  EXPECT_TRUE(rb.errors.empty()) << rb.errors.front();
  for (const auto& entry : fs::recursive_directory_iterator(b().notes()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".quillora-download")) << entry.path();
  // Files that B received before the kill have the same bytes as the remote ones. They must be
  // accepted as equal, not reported as conflicts.
  EXPECT_EQ(b().int_of("SELECT count(*) FROM sync_conflicts"), 0);
  // 300 notes and the image make 301, so the second round fetched what the first one missed.
  EXPECT_EQ(scan_local_files(b().notes()).size(), static_cast<std::size_t>(kFiles + 1));
  settled();
}

}  // namespace
}  // namespace quillora::sync::engine
