/*
 * Runs the atomic file writer through its life cycle on real temporary folders. A write puts the
 * new text in place at once, and the object it returns then decides whether that text stays.
 * Cleaning the object up or passing it to commit_all keeps the new text, while letting it go out
 * of scope untouched brings back what was there before. Later tests cover the side file names
 * derived from a note name, the errors reported, and the start-up passes that deal with leftover
 * files. Several tests also list the folder at the end, so a stray side file fails them too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <sstream>

#include "core/time.h"
#include "library/note_repository_atomic.h"
#include "platform/fault_points.h"
#include "support/temp_dir.h"

namespace nr = quillora::note_repository;
namespace fs = std::filesystem;

namespace {

// A fixed id in the shape that side file names carry, so the recovery tests can plant leftovers
// and predict the resulting names.
constexpr const char* kUuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// The fixture has the same short name as the library's write handle, so tests must spell that one
// nr::AtomicWrite.
class AtomicWrite : public ::testing::Test {
 protected:
  // A file that cannot be opened gives an empty string and no error, so a match with non-empty
  // text also proves that the file exists.
  std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void put(const fs::path& p, const std::string& b) {
    fs::create_directories(p.parent_path());
    // The temporary stream dies at the end of the statement, which flushes and closes the file
    // before the code under test looks at it.
    std::ofstream(p, std::ios::binary) << b;
  }
  // Directory order is unspecified, hence the sort. Hidden entries are listed too, which is how a
  // forgotten side file shows up.
  std::vector<std::string> names(const fs::path& d) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().native());
    std::sort(out.begin(), out.end());
    return out;
  }
  quillora::testing::TempDir dir;
};

TEST_F(AtomicWrite, NewFileCommitAndRollback) {
  const fs::path target = dir / "a/b/new.md";
  {
    // The write makes the folders a/b itself. There is no old file to back up, so the rollback at
    // the end of this scope removes the target but leaves the folders.
    auto w = nr::write_file_atomically(target, "v1");
    EXPECT_FALSE(w.backup());
    EXPECT_EQ(slurp(target), "v1");
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(names(dir / "a/b").empty());
  auto w = nr::write_file_atomically(target, "v1");
  nr::atomic_write_cleanup(w);
  EXPECT_EQ(names(dir / "a/b"), std::vector<std::string>{"new.md"});
}

TEST_F(AtomicWrite, ExistingFileKeepsBackupUntilCommit) {
  const fs::path target = dir / "plan.md";
  put(target, "old");
  {
    auto w = nr::write_file_atomically(target, "new");
    ASSERT_TRUE(w.backup());
    // Side file and backup share one id: ".plan.md." has 9 characters and the uuid 36, so the
    // first 45 agree and the endings differ.
    EXPECT_EQ(w.backup()->filename().native(), w.side().filename().native().substr(0, 45) + ".quillora-bak");
    EXPECT_TRUE(w.side().filename().native().starts_with(".plan.md."));
    EXPECT_EQ(slurp(*w.backup()), "old");
    EXPECT_EQ(slurp(target), "new");
  }
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"plan.md"});
  std::vector<nr::AtomicWrite> pending;
  pending.push_back(nr::write_file_atomically(target, "new"));
  // The commit has to come before clear(): destroying an uncommitted entry would put the old text
  // back, as the scope above shows.
  nr::commit_all(pending);
  pending.clear();
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"plan.md"});
}

// A reader (the other program, a sync scan, a crash) never meets the note
// missing: the target holds the old text until the new one takes its place.
TEST_F(AtomicWrite, ReplacedTargetIsNeverMissing) {
  const fs::path target = dir / "busy.md";
  put(target, "v0");
  std::atomic<bool> done = false;
  std::atomic<int> missing = 0, looks = 0;
  std::thread reader([&] {
    while (!done) {
      struct stat st{};
      if (::stat(target.c_str(), &st) != 0) ++missing;
      ++looks;
    }
  });
  // Odd rounds commit and even rounds roll back to the odd text before them, so round 200 undoes
  // "v200" and "v199" remains.
  for (int i = 1; i <= 200; ++i) {
    auto w = nr::write_file_atomically(target, "v" + std::to_string(i));
    if (i % 2) nr::atomic_write_cleanup(w);  // the others roll back
  }
  done = true;
  reader.join();
  // Without this check, a reader that never got to run would let the test pass with nothing
  // observed.
  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(slurp(target), "v199");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"busy.md"});
}

TEST_F(AtomicWrite, NonUtf8NameUsesNoteMdForSideFiles) {
  // The byte 0xff cannot occur in UTF-8, so the side name cannot be built from this note's name.
  const fs::path target = dir / std::string("\xff.md");
  auto w = nr::write_file_atomically(target, "x");
  EXPECT_TRUE(w.side().filename().native().starts_with(".note.md."));
}

// 81 CJK characters: 246 bytes with ".md", a legal name whose full side
// file name would pass 255 bytes.
TEST_F(AtomicWrite, NoteNamedNearTheByteLimitSavesAndRecoversSafely) {
  std::string stem;
  for (int i = 0; i < 81; ++i) stem += "詩";
  const fs::path target = dir / "notes" / (stem + ".md");
  put(target, "old");
  {
    auto w = nr::write_file_atomically(target, "new");
    ASSERT_TRUE(w.backup());
    // A backup name adds 51 bytes to the base: two dots, a 36-byte uuid and the 13 bytes of
    // ".quillora-bak". The uncut 246 bytes would make 297, so the base may have 204 at most.
    EXPECT_LE(w.backup()->filename().native().size(), 255u);
    const std::string side = nr::side_file_base_name(target);
    EXPECT_EQ(side.size() % 3, 0u);  // cut between characters
    EXPECT_TRUE(w.side().filename().native().starts_with("." + side + "."));
    nr::atomic_write_cleanup(w);
  }
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(names(dir / "notes"), std::vector<std::string>{stem + ".md"});

  // A backup left under the cut name is kept aside, not put back as a
  // second note under the shorter name.
  const std::string cut = nr::side_file_base_name(target);
  put(dir / "notes" / ("." + cut + "." + kUuid + ".quillora-bak"), "old");
  // A minimum age of zero makes the backup planted a moment ago old enough to be handled.
  EXPECT_EQ(nr::recover_interrupted_writes(dir / "notes", dir / "recovery", std::chrono::seconds(0)).value(), 1u);
  EXPECT_EQ(names(dir / "notes"), std::vector<std::string>{stem + ".md"});
  ASSERT_EQ(names(dir / "recovery").size(), 1u);
  EXPECT_LE(names(dir / "recovery")[0].size(), 255u);
}

TEST_F(AtomicWrite, Failures) {
  try {
    nr::write_file_atomically("rel.md", "x");
    FAIL();
  } catch (const nr::RepositoryError& e) {
    EXPECT_EQ(e.kind(), nr::ErrorKind::validation);
    EXPECT_STREQ(e.what(), "笔记路径缺少父目录 [validation]");
  }
  put(dir / "file", "x");
  try {
    // A regular file stands where the parent folder is needed, so the folder cannot be made.
    nr::write_file_atomically(dir / "file/a.md", "new");
    ADD_FAILURE();
  } catch (const nr::RepositoryError& e) {
    EXPECT_EQ(e.kind(), nr::ErrorKind::io);
    EXPECT_TRUE(e.message().starts_with("文件操作失败: ")) << e.message();
  }
  // ENOSPC gets its own kind and a fixed text in place of the system's message.
  auto full = nr::RepositoryError::io_with_context("无法写入保存临时文件", std::error_code(ENOSPC, std::generic_category()));
  EXPECT_EQ(full.kind(), nr::ErrorKind::storage_full);
  EXPECT_STREQ(full.what(), "无法写入保存临时文件：磁盘空间不足；当前编辑仍保留在内存中，请释放空间后重试 [storage_full]");

  // The failed step of a save is told, the old note kept.
  namespace fp = quillora::platform::fault_points;
  struct Case {
    fp::Step step;
    int error;
    const char* text;
  };
  const fs::path target = dir / "kept.md";
  put(target, "old");
  for (const Case& c : {
           Case{fp::Step::write, ENOSPC,
                "无法写入保存临时文件：磁盘空间不足；当前编辑仍保留在内存中，请释放空间后重试 [storage_full]"},
           Case{fp::Step::flush, EIO, "无法写入保存临时文件: Input/output error (os error 5) [io]"},
           Case{fp::Step::rename, EIO, "无法替换笔记文件: Input/output error (os error 5) [io]"},
       }) {
    // Makes the first call of this step fail. A missing error is recorded with ADD_FAILURE, which
    // does not leave the loop, so the reset below still disarms the fault before the next round.
    fp::arm(c.step, 1, c.error);
    try {
      nr::write_file_committed(target, "new");
      ADD_FAILURE() << c.text;
    } catch (const nr::RepositoryError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    fp::reset();
    EXPECT_EQ(slurp(target), "old");
  }
}


TEST_F(AtomicWrite, StartUpRecovery) {
  const fs::path root = dir / "notes";
  const fs::path recovery = dir / "recovery/atomic-swaps";
  put(root / ("sub/.a.md." + std::string(kUuid) + ".quillora-bak"), "old a");            // target missing: back
  put(root / "b.md", "new b");
  put(root / (".b.md." + std::string(kUuid) + ".quillora-bak"), "old b");              // target there: keep
  put(root / (".plan.md." + std::string(kUuid) + ".quillora-tmp"), "draft");           // temp: keep
  put(root / ".quillora-tmp", "x");                                                     // no uuid
  put(root / ".c.md.notauuid.quillora-tmp", "x");
  // Too young for the default minimum age: left for a save in progress.
  EXPECT_EQ(nr::recover_interrupted_writes(root, recovery).value(), 0u);
  auto before = std::chrono::system_clock::now();
  // Three files are handled: the backup of a.md returns to its place, while the backup of b.md and
  // the draft move to the recovery folder. The two names without a uuid are neither counted nor
  // touched.
  EXPECT_EQ(nr::recover_interrupted_writes(root, recovery, std::chrono::seconds(0)).value(), 3u);
  EXPECT_EQ(slurp(root / "sub/a.md"), "old a");
  EXPECT_EQ(slurp(root / "b.md"), "new b");
  EXPECT_TRUE(fs::exists(root / ".quillora-tmp"));
  EXPECT_TRUE(fs::exists(root / ".c.md.notauuid.quillora-tmp"));
  auto kept = names(recovery);
  ASSERT_EQ(kept.size(), 2u);
  const std::string stamp = quillora::time::file_stamp(before);
  for (const auto& n : kept) EXPECT_EQ(n.substr(0, 15).size(), stamp.size());
  // The sort goes by what stands before the note name, so either file may come first.
  EXPECT_TRUE(kept[0].ends_with(std::string("-") + kUuid + "-b.md") || kept[1].ends_with(std::string("-") + kUuid + "-b.md"));
  EXPECT_TRUE(kept[0].ends_with("-plan.md") || kept[1].ends_with("-plan.md"));
}

TEST_F(AtomicWrite, StaleDownloads) {
  const fs::path root = dir / "notes";
  const std::string h(32, 'a');
  put(root / ("..report.pdf." + h + ".quillora-download"), "r");
  put(root / ("report.pdf." + std::string(31, 'a') + ".quillora-download"), "r");
  put(root / (std::string("report.pdf.") + kUuid + ".quillora-download"), "r");
  // One name matches, the one with 32 hex digits before its ending; 31 digits or a dashed uuid do
  // not. The match is moved, not deleted, with the digits put in front and the leading dots
  // dropped.
  EXPECT_EQ(nr::remove_stale_downloads(root, dir / "dl", std::chrono::seconds(0)).value(), 1u);
  EXPECT_EQ(names(dir / "dl"), std::vector<std::string>{h + "-report.pdf"});
  EXPECT_EQ(nr::remove_stale_downloads(dir / "missing", dir / "dl").value(), 0u);
}

TEST(NoReplaceRename, RefusesExistingTarget) {
  quillora::testing::TempDir dir;
  std::ofstream(dir / "a") << "a";
  std::ofstream(dir / "b") << "b";
  // The refusal comes back as an errno value and not as an exception.
  EXPECT_EQ(nr::rename_no_replace(dir / "a", dir / "b").value(), EEXIST);
  EXPECT_TRUE(fs::exists(dir / "a"));
}

}  // namespace
