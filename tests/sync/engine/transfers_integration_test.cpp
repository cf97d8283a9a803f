// The legacy transfers against a real WebDAV server (rclone), and a local
// edit during a slow download on the scripted peer.
#include "sync/engine/transfers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/hash.h"
#include "support/rclone_webdav.h"
#include "support/webdav_peer.h"
#include "sync/engine/remote_metadata.h"
#include "sync/engine/round_fixture.h"

namespace quillora::sync::engine {
namespace {

using namespace std::chrono_literals;
using test::RoundFixture;
namespace fs = std::filesystem;
namespace lo = local_operation;

// Has the length of a SHA-256 in hex but equals the hash of no content used here, so a download
// that expects it cannot come out as Verified.
const std::string kNoHash(64, '0');

// Tests set up the remote side straight in the server's folder and let only the code under test
// speak WebDAV, so a fault in the client cannot hide in the preparation.
class Transfers : public RoundFixture {
 protected:
  void SetUp() override {
    // Skipping works here because gtest does not run a test body after a skip in SetUp; in that
    // case server_ and backend_ stay null.
    if (!testing::RcloneWebdav::available()) GTEST_SKIP() << "rclone is not installed";
    server_ = std::make_unique<testing::RcloneWebdav>();
    // Has to exist before the first request, since the backend's address ends in /dav/.
    fs::create_directories(server_->dir() / "dav");
    backend_ = std::make_unique<remote::RemoteBackend>(std::in_place_type<webdav::WebDavClient>,
                                                       server_->url("/dav/"), server_->user(), server_->password());
  }

  void put_remote(const std::string& rel, const std::string& bytes) {
    const fs::path p = server_->dir() / "dav" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::optional<std::string> remote_file(const std::string& rel) {
    const fs::path p = server_->dir() / "dav" / rel;
    if (!fs::exists(p)) return std::nullopt;
    return read(p);
  }
  // Replaces the manifest that the guards read, which lets a test play another device that changed
  // it.
  void put_manifest(const Manifest& m) { put_remote(std::string(kManifestFile), serialize_manifest(m)); }

  // download_remote_file in a round; the outcome, or the error text.
  std::variant<DownloadOutcome, std::string> download(const std::string& rel, const std::string& expected,
                                                      std::optional<std::string> scan_hash, bool overwrite = false) {
    // Supplies the frame that a transfer needs for its waits. A failure inside arrives as error
    // text, so callers can compare an outcome or a message with the same variant.
    auto outcome = lo::run_preemptible([&](lo::RoundFrame& frame) {
      return download_remote_file(frame, ctx(), *backend_, rel, root() / rel, expected, scan_hash, overwrite);
    });
    if (!outcome) return outcome.error();
    return *outcome;
  }
  // The same wrapper for steps without a result; the 0 is there only so that the callable returns
  // a value.
  template <class Step>
  std::string guarded(Step&& step) {
    auto outcome = lo::run_preemptible([&](lo::RoundFrame& frame) {
      step(frame);
      return 0;
    });
    return outcome ? std::string("<ok>") : outcome.error();
  }

  std::unique_ptr<testing::RcloneWebdav> server_;
  std::unique_ptr<remote::RemoteBackend> backend_;
};

TEST_F(Transfers, DownloadOutcomes) {
  const std::string remote_hash = hash::sha256_hex("remote");
  put_remote("a.md", "remote");

  // Verified: the local file (unchanged since the scan) is replaced, with a backup.
  write("a.md", "local");
  // Expected hash, downloaded bytes and scanned local state all agree with what is there, the one
  // case here that gives Verified.
  EXPECT_EQ(download("a.md", remote_hash, hash::sha256_hex("local")), (std::variant<DownloadOutcome, std::string>(Verified{remote_hash})));
  EXPECT_EQ(read(root() / "a.md"), "remote");
  EXPECT_FALSE(fs::is_empty(backups()));

  // Corrected and written: no local file.
  put_remote("sub/new.md", "new");
  // The expected hash does not fit the bytes that arrive, so the outcome carries their real hash,
  // and true because the file was written.
  EXPECT_EQ(std::get<DownloadOutcome>(download("sub/new.md", kNoHash, std::nullopt)),
            DownloadOutcome(Corrected{hash::sha256_hex("new"), true}));
  EXPECT_EQ(read(root() / "sub/new.md"), "new");

  // Corrected, nothing written: the local file already holds the content.
  write("same.md", "same");
  put_remote("same.md", "same");
  // Here the flag is false: the local text already has the downloaded hash, so there is nothing to
  // write.
  EXPECT_EQ(std::get<DownloadOutcome>(download("same.md", kNoHash, hash::sha256_hex("same"))),
            DownloadOutcome(Corrected{hash::sha256_hex("same"), false}));

  // Conflict: both sides differ; the local file stays and both texts are kept.
  write("c.md", "mine");
  put_remote("c.md", "theirs");
  // The scan hash matches "mine", so this is not a file changed since the scan. What makes it a
  // conflict is a remote hash that was not expected together with a local text that differs.
  EXPECT_EQ(std::get<DownloadOutcome>(download("c.md", kNoHash, hash::sha256_hex("mine"))),
            DownloadOutcome(Conflict{hash::sha256_hex("theirs")}));
  EXPECT_EQ(read(root() / "c.md"), "mine");
  EXPECT_EQ(text_of("SELECT local_content || '|' || remote_content FROM sync_conflicts WHERE file_path='c.md' AND "
                    "resolution='pending'"),
            "mine|theirs");
  // These two bytes are not UTF-8 and cannot be kept as text, so the conflict row is still written
  // but its remote_content is NULL.
  put_remote("bin.md", "\xff\xfe");
  write("bin.md", "text");
  EXPECT_TRUE(std::holds_alternative<Conflict>(std::get<DownloadOutcome>(download("bin.md", kNoHash, hash::sha256_hex("text")))));
  EXPECT_EQ(text_of("SELECT remote_content FROM sync_conflicts WHERE file_path='bin.md'"), "<null>");

  // overwrite_local writes a new remote hash over a different local file.
  EXPECT_EQ(std::get<DownloadOutcome>(download("c.md", kNoHash, std::nullopt, true)),
            DownloadOutcome(Corrected{hash::sha256_hex("theirs"), true}));
  EXPECT_EQ(read(root() / "c.md"), "theirs");

  // A missing remote file fails with the store's text.
  const auto missing = download("gone.md", kNoHash, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_EQ(std::get<std::string>(missing), "下载失败 (HTTP 404 Not Found)");
}

TEST_F(Transfers, ALocalFileThatChangedSinceTheScanIsKept) {
  put_remote("n.md", "remote");
  const std::string remote_hash = hash::sha256_hex("remote");
  write("n.md", "saved after the scan");
  // The expected remote hash is right this time, so the refusal can only come from the local file,
  // whose hash no longer equals the scanned one.
  EXPECT_EQ(std::get<std::string>(download("n.md", remote_hash, hash::sha256_hex("as scanned"))),
            std::string(kLocalChangedPrefix) + "n.md");
  EXPECT_EQ(read(root() / "n.md"), "saved after the scan");
  // A file that appeared since the scan counts as changed too.
  write("appeared.md", "new here");
  put_remote("appeared.md", "remote");
  // No scan hash means that the scan saw no file here; finding one now is a change like any other.
  EXPECT_EQ(std::get<std::string>(download("appeared.md", remote_hash, std::nullopt)),
            std::string(kLocalChangedPrefix) + "appeared.md");
  EXPECT_EQ(read(root() / "appeared.md"), "new here");
}

// The guard compares the file's manifest entry with what the caller expects, and the steps below
// go through the ways they can differ. The file itself is not hashed for this, so "h1" and "h0"
// serve as plain labels.
TEST_F(Transfers, TheOverwriteGuardRefusesChangedRemoteEntries) {
  write("u.md", "upload me");
  // expected is the manifest hash the caller believes in; nullopt means that it believes there is
  // no entry.
  auto upload = [&](std::optional<std::string> expected) {
    return guarded([&](lo::RoundFrame& f) { upload_local_file(f, *backend_, root() / "u.md", "u.md", expected); });
  };
  const std::string refused = std::string(kRemoteChangedPrefix) + "u.md";
  // No manifest, nothing expected: passes; the file lands in its new folder too.
  EXPECT_EQ(upload(std::nullopt), "<ok>");
  EXPECT_EQ(remote_file("u.md"), "upload me");
  write("deep/er/v.md", "v");
  EXPECT_EQ(guarded([&](lo::RoundFrame& f) { upload_local_file(f, *backend_, root() / "deep/er/v.md", "deep/er/v.md", {}); }),
            "<ok>");
  EXPECT_EQ(remote_file("deep/er/v.md"), "v");

  put_manifest(Manifest{{{"u.md", "h1"}}});
  // The upload does not touch the manifest, so the entry is still h1 for the next two calls.
  EXPECT_EQ(upload("h1"), "<ok>");
  EXPECT_EQ(upload("h0"), refused) << "entry changed";
  EXPECT_EQ(upload(std::nullopt), refused) << "an entry where none was expected";
  put_manifest(Manifest{});
  EXPECT_EQ(upload("h1"), refused) << "entry removed";
  // Cut-off JSON. The guard cannot tell whether the entry changed, so it refuses instead of
  // treating the manifest as empty.
  put_remote(std::string(kManifestFile), "{");
  EXPECT_TRUE(upload(std::nullopt).starts_with(kManifestDamagedPrefix));

  put_manifest(Manifest{{{"u.md", "h1"}}});
  // Deletion goes through the same guard: with the outdated h0 the remote file must still be
  // there, and only h1 removes it.
  EXPECT_EQ(guarded([&](lo::RoundFrame& f) { delete_remote_file(f, *backend_, "u.md", "h0"); }), refused);
  EXPECT_TRUE(remote_file("u.md"));
  EXPECT_EQ(guarded([&](lo::RoundFrame& f) { delete_remote_file(f, *backend_, "u.md", "h1"); }), "<ok>");
  EXPECT_FALSE(remote_file("u.md"));

  // A local file deleted since the scan: nothing is uploaded.
  put_manifest(Manifest{});
  // The guard passes, as no entry exists and none is expected; the failure comes from reading the
  // local file, and no empty file may appear on the server.
  EXPECT_EQ(guarded([&](lo::RoundFrame& f) { upload_local_file(f, *backend_, root() / "gone.md", "gone.md", {}); }),
            std::string(kReadFileFailedPrefix) + "No such file or directory (os error 2)");
  EXPECT_FALSE(remote_file("gone.md"));
}

class SlowDownload : public RoundFixture {};

TEST_F(SlowDownload, ANoteSavedDuringTheDownloadIsNotOverwritten) {
  testing::WebdavPeer peer;
  remote::RemoteBackend backend(std::in_place_type<webdav::WebDavClient>, peer.base_url(), "u", "p");
  testing::ScriptedResponse slow{200};
  slow.body = "remote";
  // The delay holds the round in its network wait long enough for the other thread to save the
  // note.
  slow.delay = 300ms;
  peer.http().enqueue(slow);
  write("n.md", "as scanned");
  std::thread save;
  auto outcome = lo::run_preemptible([&](lo::RoundFrame& frame) {
    // A save that does not pre-empt: it runs while the round waits on the network.
    save = std::thread([&] { lo::run_local_operation_without_preemption([&] { write("n.md", "saved meanwhile"); }); });
    // The download itself is as expected and the note matched its scan hash when the round began.
    // The refusal therefore depends on looking at the local file again after the wait, just before
    // it would be replaced.
    return download_remote_file(frame, ctx(), backend, "n.md", root() / "n.md", hash::sha256_hex("remote"),
                                hash::sha256_hex("as scanned"), false);
  });
  // Joined before the ASSERT, which can leave the test early: destroying a thread that is still
  // joinable ends the whole process.
  save.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), std::string(kLocalChangedPrefix) + "n.md");
  EXPECT_EQ(read(root() / "n.md"), "saved meanwhile");
}

TEST(DeletionTarget, OnlyPlainPathsStrictlyInsideTheRealRoot) {
  testing::TempDir dir;
  const fs::path root = dir / "notes";
  fs::create_directories(root / "sub");
  std::ofstream(root / "sub/a.md") << "a";
  // A sibling of notes whose path differs only in case, so a comparison that ignored case would
  // take it for the root. It needs a file system that tells the two apart.
  fs::create_directories(dir / "Notes");
  std::ofstream(dir / "Notes/x.md") << "outside, differs only in case";
  // Two links inside the root: upper leads out to the sibling folder, self leads back to the root.
  fs::create_directory_symlink(dir / "Notes", root / "upper");
  fs::create_directory_symlink(root, root / "self");

  // Refused by their text alone: empty, absolute, network or drive paths, a leading dot, climbing
  // with .. in either separator style, and names internal to sync.
  for (const char* bad : {"", "../x.md", "/etc/passwd", "\\\\server\\share\\x.md", "C:/x.md", "c:x.md", "./a.md",
                          "sub/../../x.md", "sub\\..\\..\\x.md", "_quillora_manifest.json", ".trash/a.md"}) {
    const auto got = resolve_remote_deletion_target(root, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(), kDeletionPathInvalid) << bad;
  }
  EXPECT_EQ(resolve_remote_deletion_target(root, "sub/a.md"), root / "sub/a.md");
  // A dot further in is accepted and left in the result. Path comparison is purely textual here,
  // so root/sub/a.md would not be equal to it.
  EXPECT_EQ(resolve_remote_deletion_target(root, "sub/./a.md"), root / "sub/./a.md");
  EXPECT_EQ(resolve_remote_deletion_target(root, "missing.md"), root / "missing.md") << "nothing there: no check";
  // The text of the path is harmless, but the link resolves to Notes/x.md outside the root, hence
  // the other error.
  EXPECT_EQ(resolve_remote_deletion_target(root, "upper/x.md").error(), kDeletionOutsideLibrary);
  // Resolves to the root itself, which does not count as inside it; otherwise a remote deletion
  // could aim at the whole library.
  EXPECT_EQ(resolve_remote_deletion_target(root, "self").error(), kDeletionOutsideLibrary);
}

TEST(TransferHelpers, JoinTextAndDisplayPaths) {
  EXPECT_EQ(join_local_path("/n/", "/a.md"), "/n/a.md");
  // Only slashes are trimmed at the joint; a trailing backslash is part of the folder's name on
  // this platform and stays.
  EXPECT_EQ(join_local_path("/n\\", "a.md"), "/n\\/a.md");
  EXPECT_EQ(text_if_utf8("笔记"), "笔记");
  EXPECT_FALSE(text_if_utf8("\xff"));
  const remote::RemoteBackend dav(std::in_place_type<webdav::WebDavClient>, "http://127.0.0.1:1/dav/", "u", "p");
  EXPECT_EQ(remote_display_path(dav, ""), "/");
  EXPECT_EQ(remote_display_path(dav, "///"), "/");
  EXPECT_EQ(remote_display_path(dav, "\\\\a\\b.md"), "/a/b.md");
  const remote::RemoteBackend drive(std::in_place_type<onedrive::OneDriveClient>, "token", "global", "appFolder");
  // The label is taken from the client, so this test does not depend on its wording.
  const std::string label = std::get<onedrive::OneDriveClient>(drive).root_label();
  EXPECT_EQ(remote_display_path(drive, ""), label);
  // Without trailing slashes, the expected path has exactly one slash between the label and
  // a/b.md, whether or not the label ends in one.
  std::string trimmed = label;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  EXPECT_EQ(remote_display_path(drive, "a/b.md"), trimmed + "/a/b.md");
}

}  // namespace
}  // namespace quillora::sync::engine
