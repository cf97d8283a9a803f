/*
 * Checks which files a scan of the notes folder reports, under which keys and with which hashes,
 * and when it refuses instead. A scan is all or nothing: names and links that cannot take part are
 * left out quietly, but a folder or file that cannot be read makes the whole scan fail. A partial
 * snapshot would make unread files look deleted. The tests build real trees in a temporary folder
 * and compare complete snapshots, so one extra entry fails them as well.
 */
#include "sync/engine/sync_paths.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/error.h"
#include "core/hash.h"
#include "support/temp_dir.h"

namespace quillora::sync::engine {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Turns the outcome into text to compare. Only Error is caught; another kind of exception would
// fail the calling test.
std::string scan_error(const fs::path& root) {
  try {
    scan_local_files(root);
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(SyncPaths, InternalPathRule) {
  struct Case {
    const char* path;
    bool internal;
  };
  // The pairs sit on the edges of the rule. The ledger folders and the vault id count only at the
  // root, so docs/_quillora_sync_v3/x is ordinary; manifest names count in subfolders too, with
  // text before .json but not after it. Letter case matters: .TRASH is a user's folder.
  // Backslashes and leading separators are normalised first.
  const Case cases[] = {
      {".trash/a.md", true},
      {"a/.quillora-sync-backup/b.md", true},
      {"_quillora_sync_v3/x", true},
      {"_quillora_sync_v4\\y", true},
      {"\\\\_quillora_sync_v4/y", true},
      {"Notes/_quillora_manifest (2).json", true},
      {"_quillora_manifest.json", true},
      {"a/_quillora_deleted.json", true},
      {"a/_quillora_deleted (copy).json", true},
      {"x.md.quillora-download", true},
      {"a/.b.md.1234.quillora-tmp", true},
      {"a/.b.md.1234.quillora-bak", true},
      {"n.md.append-tmp", true},
      {"n.md.append-bak", true},
      {".quillora-vault-id", true},
      {"/.quillora-vault-id", true},
      {"docs/_quillora_sync_v3/x", false},
      {"docs/.quillora-vault-id", false},
      {"_QUILLORA_SYNC_V3/x", false},
      {"a/.Quillora-Sync-Backup/b", false},
      {"_quillora_manifest.json.bak", false},
      {".hidden/note.md", false},
      {"assets/a-1f2e/image.png", false},
      {"_quillora_library/tags/x.json", false},
      {"a/_quillora_folder.json", false},
      {"a/.trashcan/b.md", false},
      {"Sub/.TRASH/a.md", false},
      {"Sub/.Trash/a.md", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_internal_sync_path(c.path), c.internal) << c.path;
}

TEST(SyncPaths, NormalisationOnlyTurnsSeparatorsAndDropsLeadingOnes) {
  EXPECT_EQ(normalize_sync_path("\\a\\b.md"), "a/b.md");
  EXPECT_EQ(normalize_sync_path("//a"), "a");
  // Inner double and trailing separators stay, so two spellings of one path can remain two
  // different keys.
  EXPECT_EQ(normalize_sync_path("a//b/"), "a//b/");
  EXPECT_EQ(normalize_sync_path("A/./b"), "A/./b");
  EXPECT_EQ(normalize_sync_path("///"), "");
}

TEST(SyncPaths, ScanKeysEverySyncableFileWithItsHash) {
  testing::TempDir dir;
  const fs::path root = dir / "notes";
  write(root / "a.md", "alpha");
  write(root / "empty.md", "");
  write(root / ".hidden/note.md", "h");
  // The explicit length of 5 keeps the NUL byte; a plain literal would end before it.
  write(root / "assets/a-1f2e/image.png", std::string("\x89PNG\0", 5));
  write(root / ".trash/t/old.md", "gone");
  write(root / "Sub/.TRASH/x.md", "a folder the user named");
  write(root / "_quillora_sync_v4/objects/o", "obj");
  write(root / "_quillora_manifest.json", "{}");
  write(root / "b.md.quillora-download", "tmp");
  write(root / "docs/_quillora_sync_v3/x", "kept");
  // Deeper than the library walk goes.
  fs::path deep = root;
  // Builds d0/d1/.../d39, 40 folders deep, so a depth limit in the scan would lose the note at the
  // bottom.
  for (int i = 0; i < 40; ++i) deep /= "d" + std::to_string(i);
  write(deep / "deep.md", "deep");
  // Links below the root are neither followed nor listed.
  write(dir / "outside/secret.md", "secret");
  fs::create_directory_symlink(dir / "outside", root / "linked-folder");
  fs::create_symlink(dir / "outside/secret.md", root / "linked.md");

  std::string deep_key = fs::relative(deep / "deep.md", root).string();
  // Compared as a whole: the trash, the ledger folder, the manifest, the unfinished download and
  // both links must be missing, while the empty file is listed with the SHA-256 of no bytes.
  const LocalSnapshot expected = {
      {"a.md", hash::sha256_hex("alpha")},
      {"empty.md", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {".hidden/note.md", hash::sha256_hex("h")},
      {"assets/a-1f2e/image.png", hash::sha256_hex(std::string("\x89PNG\0", 5))},
      {"docs/_quillora_sync_v3/x", hash::sha256_hex("kept")},
      {"Sub/.TRASH/x.md", hash::sha256_hex("a folder the user named")},
      {deep_key, hash::sha256_hex("deep")},
  };
  EXPECT_EQ(scan_local_files(root), expected);
  // A root given with a trailing slash, or through a link, gives the same keys.
  EXPECT_EQ(scan_local_files(root.string() + "/"), expected);
  // A link is followed when it is the root itself, unlike the links inside it.
  fs::create_directory_symlink(root, dir / "root-link");
  EXPECT_EQ(scan_local_files(dir / "root-link"), expected);
}

TEST(SyncPaths, NamesWithoutAFaithfulKeyAreLeftOut) {
  testing::TempDir dir;
  write(dir / "ok.md", "ok");
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so neither this name nor the folder's below has
  // a text key; a file inside such a folder is left out with it.
  write(dir / "bad\xff.md", "not utf-8");
  write(dir / "bad\xfe-folder/inside.md", "x");
  // On this platform the backslash is part of the name. Normalised, it would become a/b.md, the
  // key of the real file written next.
  write(dir / "a\\b.md", "backslash");
  write(dir / "a/b.md", "the file a\\b.md would collide with");
  const LocalSnapshot snapshot = scan_local_files(dir.path());
  // Two are left of five: ok.md and a/b.md. The hash below shows that the key carries the content
  // of the file in the folder, not of its lookalike.
  EXPECT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(snapshot.at("a/b.md"), hash::sha256_hex("the file a\\b.md would collide with"));
  EXPECT_TRUE(snapshot.contains("ok.md"));
}

TEST(SyncPaths, EmptyOrInternalOnlyFoldersGiveAnEmptySnapshot) {
  testing::TempDir dir;
  EXPECT_TRUE(scan_local_files(dir.path()).empty());
  write(dir / ".trash/x/a.md", "a");
  write(dir / ".quillora-vault-id", "id");
  EXPECT_TRUE(scan_local_files(dir.path()).empty());
}

TEST(SyncPaths, AMissingRootOrAFileRootIsRefusedWithoutWalking) {
  testing::TempDir dir;
  write(dir / "file.md", "x");
  EXPECT_EQ(scan_error(dir / "missing"), kRootUnavailable);
  EXPECT_EQ(scan_error(dir / "file.md"), kRootUnavailable);
}

// Six nested folders make the walk fail below the root, so the message must name a folder further
// down.
TEST(SyncPaths, AFolderThatCannotBeOpenedRefusesTheWholeScan) {
  testing::TempDir dir;
  fs::path deep = dir.path();
  for (int i = 0; i < 6; ++i) deep /= "level" + std::to_string(i);
  write(deep / "n.md", "n");
  write(dir / "top.md", "t");
  // Run out of descriptors half-way down (works as root, unlike a mode of 000).
  auto scan_with_few_descriptors = [&] {
    // dup returns the lowest free number, which shows where the next descriptor will land. A limit
    // of spare + 3 then leaves room for three: with spare at 5, the numbers 5, 6 and 7 can be
    // opened and the next open fails with error 24, too many open files.
    const int spare = ::dup(0);
    ::close(spare);
    const rlimit limit{static_cast<rlim_t>(spare + 3), static_cast<rlim_t>(spare + 3)};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const std::string text = scan_error(dir.path());
    return text.starts_with(kScanIncompletePrefix) && text.find("level") != std::string::npos &&
           text.ends_with("(os error 24)");
  };
  // Runs in a child process, because the lowered limit would break later tests. _exit leaves at
  // once, without exit handlers that might need descriptors.
  EXPECT_EXIT(::_exit(scan_with_few_descriptors() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(SyncPaths, AnUnreadableFileRefusesTheScanWithTheReadMessage) {
  // Root reads files whatever their mode, so the failures expected below would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "file modes do not stop root";
  testing::TempDir dir;
  write(dir / "a/locked.md", "x");
  ::chmod((dir / "a/locked.md").c_str(), 0);
  const std::string path = (dir / "a/locked.md").string();
  EXPECT_EQ(scan_error(dir.path()), "读取 " + path + " 失败: Permission denied (os error 13)");
  EXPECT_EQ(scan_error(dir / "missing-folder"), kRootUnavailable);
  ::chmod((dir / "a").c_str(), 0);
  // A folder without permissions fails when it is opened, not when a file is read, hence the other
  // message. The mode is put back afterwards so that the temporary folder can be cleared.
  EXPECT_TRUE(scan_error(dir.path()).starts_with(kScanIncompletePrefix));
  ::chmod((dir / "a").c_str(), 0755);
}

TEST(SyncPaths, HashFileStreamsAndNamesThePathOnFailure) {
  testing::TempDir dir;
  // 196625 bytes: three blocks of 65536 and a rest of 17, so a reader working in such blocks must
  // also handle a short last one.
  std::string big(3 * 65536 + 17, 'q');
  write(dir / "big.bin", big);
  EXPECT_EQ(hash_file(dir / "big.bin"), hash::sha256_hex(big));
  try {
    hash_file(dir / "gone.md");
    // Reached only if hash_file did not throw; without it a missing error would pass unnoticed.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "读取 " + (dir / "gone.md").string() + " 失败: No such file or directory (os error 2)");
  }
}

}  // namespace
}  // namespace quillora::sync::engine
