/*
 * Runs commit_downloaded_file on real folders and checks that downloaded bytes replace a note only
 * after a backup, and that a failed commit leaves the old content readable. The fixture's commit()
 * turns the outcome into a string, with "<no error>" for success, which the tests compare with a
 * message constant, often followed by the system's error text. They then read the destination,
 * list the backup folder and look for temporary files left behind. The disk-full, read-only and
 * busy cases need mounts of their own, so they run in a private mount namespace and are skipped
 * where there is none.
 */
#include "sync/engine/download_commit.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include "core/hash.h"
#include "support/private_mounts.h"
#include "sync/engine/round_fixture.h"

namespace quillora::sync::engine {
namespace {

using test::RoundFixture;
namespace fs = std::filesystem;

// Temporary files are recognised by their suffix alone, wherever they lie below the root. The
// iterator does not follow directory links, so files behind a link are not seen.
bool leftover_downloads(const fs::path& root) {
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string().ends_with(".quillora-download")) return true;
  return false;
}

// A missing folder counts as empty, because the iterator would throw on it and the backup folder
// need not exist before the first backup.
std::vector<fs::path> files_below(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir));
  return out;
}

class DownloadCommit : public RoundFixture {
 protected:
  // Without an explicit hash the digest is computed from the data itself, so the content check
  // passes and a test sees only the failure it has set up.
  std::string commit(const std::string& rel, const std::string& data, std::optional<std::string> hash = {}) {
    return error_of([&] { commit_downloaded_file(rel, root() / rel, data, hash ? *hash : hash::sha256_hex(data)); });
  }
};

TEST_F(DownloadCommit, ANewFileGetsItsFoldersAndNoBackup) {
  EXPECT_EQ(commit("a/b/new.md", "fresh"), "<no error>");
  EXPECT_EQ(read(root() / "a/b/new.md"), "fresh");
  EXPECT_TRUE(files_below(backups()).empty());
  EXPECT_EQ(commit("empty.md", ""), "<no error>");
  EXPECT_EQ(fs::file_size(root() / "empty.md"), 0u);
  EXPECT_FALSE(leftover_downloads(root()));
}

TEST_F(DownloadCommit, AnExistingFileIsBackedUpBelowAStampKeepingItsFolders) {
  write("a/b/c.md", "old");
  EXPECT_EQ(commit("a/b/c.md", "old"), "<no error>") << "same content: still backed up and replaced";
  EXPECT_EQ(commit("a/b/c.md", "new"), "<no error>");
  EXPECT_EQ(read(root() / "a/b/c.md"), "new");
  const auto saved = files_below(backups());
  ASSERT_FALSE(saved.empty());
  // A saved file looks like 20260101-120000-.123/a/b/c.md, with both the dash and the dot before
  // the milliseconds. The test asks for at least one such file and not for two, since quick
  // commits could draw the same stamp.
  const std::regex stamp_form(R"(\d{8}-\d{6}-\.\d{3}/a/b/c\.md)");
  for (const auto& p : saved) EXPECT_TRUE(std::regex_match(p.string(), stamp_form)) << p;
  EXPECT_EQ((fs::status(backups()).permissions() & fs::perms::all), fs::perms::owner_all);
}

TEST_F(DownloadCommit, FailuresLeaveTheFileAsTheTableSays) {
  write("blocker", "a file where a folder belongs");
  write("kept.md", "kept");
  fs::create_directories(root() / "folder.md");
  struct Case {
    const char* name;
    std::string rel;
    std::string expected_prefix;
  };
  // blocker is a regular file, so no folder can be made below it. folder.md exists as a directory,
  // so the commit gets as far as the backup and fails on copying it. The remaining paths are
  // refused for their form, with the path repeated in the message. The NUL case needs the explicit
  // length 9: built from a plain literal, the string would end at kept.md and name the existing
  // file.
  const Case cases[] = {
      {"parent folder", "blocker/x.md", std::string(kCreateFolderFailed) + "Not a directory (os error 20)"},
      {"backup copy", "folder.md", std::string(kBackupCopyFailed) + "Is a directory (os error 21)"},
      {"internal path", ".trash/x.md", std::string(kOutsideLibraryPrefix) + ".trash/x.md"},
      {"parent component", "a/../../x.md", std::string(kOutsideLibraryPrefix) + "a/../../x.md"},
      {"empty component", "a//x.md", std::string(kOutsideLibraryPrefix) + "a//x.md"},
      {"backslash", "a\\x.md", std::string(kOutsideLibraryPrefix) + "a\\x.md"},
      {"NUL", std::string("kept.md\0x", 9), std::string(kOutsideLibraryPrefix) + "kept.md"},
  };
  for (const auto& c : cases) {
    const std::string got = commit(c.rel, "new bytes");
    EXPECT_TRUE(got.starts_with(c.expected_prefix)) << c.name << ": " << got;
    EXPECT_FALSE(leftover_downloads(root())) << c.name;
  }
  EXPECT_EQ(read(root() / "kept.md"), "kept");
  EXPECT_EQ(read(root() / "blocker"), "a file where a folder belongs");
  EXPECT_TRUE(fs::is_directory(root() / "folder.md"));

  // A destination that is not the sync path's place in the notes folder.
  EXPECT_TRUE(error_of([&] { commit_downloaded_file("kept.md", root() / "other.md", "x", hash::sha256_hex("x")); })
                  .starts_with(kOutsideLibraryPrefix));
}

TEST_F(DownloadCommit, AWrongHashPutsTheBackupBack) {
  write("n.md", "local");
  // This is the right digest in upper case. The comparison is case-sensitive, so it counts as a
  // mismatch although the bytes are correct.
  const std::string upper = [] {
    std::string h = hash::sha256_hex("remote");
    for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  }();
  EXPECT_EQ(commit("n.md", "remote", upper), kCommitHashMismatch);
  EXPECT_EQ(read(root() / "n.md"), "local");
  // The bytes are already in place when the hash is compared. With a backup they are replaced by
  // it again; here there was no earlier file, so nothing can be put back.
  EXPECT_EQ(commit("brand-new.md", "remote", upper), kCommitHashMismatch);
  EXPECT_EQ(read(root() / "brand-new.md"), "remote") << "without a backup the written bytes stay";
  EXPECT_FALSE(leftover_downloads(root()));
}

TEST_F(DownloadCommit, BackupFolderFailures) {
  write("n.md", "local");
  {
    std::ofstream(dir_ / "xdg-file") << "not a folder";
    // With the data home pointing at a regular file, no backup folder can be created below it. An
    // overwrite must then stop before it touches n.md, while a new file never gets that far.
    testing::ScopedEnv file_home("XDG_DATA_HOME", (dir_ / "xdg-file").string());
    EXPECT_TRUE(commit("n.md", "remote").starts_with(kBackupDirFailed));
    EXPECT_EQ(commit("other.md", "remote"), "<no error>") << "a new file needs no backup";
  }
  EXPECT_EQ(read(root() / "n.md"), "local");
  EXPECT_FALSE(leftover_downloads(root()));
}

TEST_F(DownloadCommit, ALinkOnTheWayWritesNothingOutsideTheRoot) {
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside/b.md") << "outside";
  // Three link positions are tried: a linked parent with an existing target, the same parent with
  // a new name, and a destination that is itself a link. The backup has to refuse as well, or it
  // would copy outside content into the backup folder.
  fs::create_directory_symlink(dir_ / "outside", root() / "a");
  EXPECT_EQ(commit("a/b.md", "evil"), std::string(kOutsideLibraryPrefix) + "a/b.md");
  EXPECT_EQ(commit("a/new.md", "evil"), std::string(kOutsideLibraryPrefix) + "a/new.md");
  fs::create_symlink(dir_ / "outside/b.md", root() / "link.md");
  EXPECT_EQ(commit("link.md", "evil"), std::string(kOutsideLibraryPrefix) + "link.md");
  EXPECT_EQ(error_of([&] { backup_before_overwrite(root() / "link.md", "link.md"); }),
            std::string(kOutsideLibraryPrefix) + "link.md");
  EXPECT_EQ(read(dir_ / "outside/b.md"), "outside");
  EXPECT_EQ(files_below(dir_ / "outside"), std::vector<fs::path>{"b.md"});
  EXPECT_TRUE(files_below(backups()).empty());
}

TEST_F(DownloadCommit, TheDestinationIsNeverMissingDuringCommits) {
  write("watched.md", "v0");
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  // The watcher polls without pause while 500 commits run. Renaming a finished file over the old
  // one replaces it in one step; deleting first and writing afterwards would leave a gap that stat
  // reports as missing.
  std::thread watcher([&] {
    struct stat st {};
    const std::string path = (root() / "watched.md").string();
    while (!done)
      if (::stat(path.c_str(), &st) != 0) ++missing;
  });
  for (int i = 0; i < 500; ++i) ASSERT_EQ(commit("watched.md", "v" + std::to_string(i + 1)), "<no error>");
  done = true;
  watcher.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(read(root() / "watched.md"), "v500");
}

TEST_F(DownloadCommit, AFullDiskOrAReadOnlyFolderKeepsTheFile) {
  bool passed = false;
  const bool ran = testing::in_private_mounts(
      [&] {
        const fs::path small = dir_ / "small";
        fs::create_directories(small / "n");
        // The body of 256 KiB is four times the size of this file system, so writing the temporary
        // file runs out of space. The notes folder is created after the mount because the mount
        // hides whatever was below that path.
        if (::mount("none", small.c_str(), "tmpfs", 0, "size=64k") != 0) return false;
        const fs::path notes = small / "notes";
        fs::create_directories(notes);
        std::ofstream(notes / "n.md") << "local";
        const std::string big(256 * 1024, 'x');
        const std::string full = error_of([&] { commit_downloaded_file("n.md", notes / "n.md", big, hash::sha256_hex(big)); });
        bool ok = full == std::string(kWriteTempFailed) + "No space left on device (os error 28)";
        ok = ok && read(notes / "n.md") == "local" && !leftover_downloads(notes);
        // After the remount a single byte would fit, so the second failure comes from creating the
        // temporary file and not from a lack of space.
        if (::mount(nullptr, small.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return false;
        const std::string ro = error_of([&] { commit_downloaded_file("n.md", notes / "n.md", "x", hash::sha256_hex("x")); });
        ok = ok && ro == std::string(kCreateTempFailed) + "Read-only file system (os error 30)";
        return ok && read(notes / "n.md") == "local";
      },
      passed);
  if (!ran) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_TRUE(passed);
}

TEST_F(DownloadCommit, AFailedRenameLeavesTheDestinationUntouched) {
  // A file that is a mount point cannot be renamed over (EBUSY).
  bool passed = false;
  const bool ran = testing::in_private_mounts(
      [&] {
        write("busy.md", "local");
        std::ofstream(dir_ / "source") << "mounted";
        if (::mount((dir_ / "source").c_str(), (root() / "busy.md").c_str(), nullptr, MS_BIND, nullptr) != 0)
          return false;
        const std::string got = commit("busy.md", "remote");
        // The path reads "mounted" because the bind mount covers the "local" written before it.
        // The temporary file has to be gone although the rename failed.
        return got == std::string(kCommitRenameFailed) + "Device or resource busy (os error 16)" &&
               read(root() / "busy.md") == "mounted" && !leftover_downloads(root());
      },
      passed);
  if (!ran) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_TRUE(passed);
}

}  // namespace
}  // namespace quillora::sync::engine
