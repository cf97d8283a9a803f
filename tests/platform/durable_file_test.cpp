/*
 * Checks the file writes that must either complete or leave the folder as it was. write_new_file
 * must refuse a taken name and remove a partial file, while replace_file must keep or restore the
 * old content when a step or the caller's callback fails. Failures are provoked by a file size
 * limit, by armed fault points or by a missing folder, and the tests then compare the error code,
 * the content and the folder's entries. Limits and fault points outlast a single call, so each
 * test resets what it sets.
 */
#include "platform/durable_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/fault_points.h"
#include "support/temp_dir.h"

namespace quillora::platform::durable_file {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts hidden files and dangling links too, so a forgotten side file shows up in the number.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(FolderFlush, ReportsWhyItCouldNotFlush) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  // An empty error_code converts to false, which here means the flush succeeded.
  EXPECT_FALSE(flush_folder(dir.path()));
  using Flush = std::error_code (*)(const fs::path&) noexcept;
  // Both functions share one signature and must refuse a regular file with ENOTDIR, not flush it
  // as if it were a folder.
  for (const Flush flush : {&flush_folder, &flush_file_system}) {
    EXPECT_EQ(flush(dir.path() / "missing").value(), ENOENT);
    EXPECT_EQ(flush(dir.path() / "file").value(), ENOTDIR);
  }
}

TEST(WriteNewFile, WritesWholeFilesAndNeverReplacesAnything) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "a.txt";
  write_new_file(file, "abc", 0640);
  EXPECT_EQ(read(file), "abc");
  struct stat st{};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // fs::exists follows links and reports false for this one, so a check of that kind would take
  // the name for free. The write must fail on the link itself and must not create "nowhere"
  // through it.
  const fs::path link = dir.path() / "dangling";
  fs::create_symlink(dir.path() / "nowhere", link);
  for (const fs::path& taken : {file, link}) {
    try {
      write_new_file(taken, "new");
      FAIL() << "replaced " << taken;
    } catch (const FileError& e) {
      EXPECT_EQ(e.code(), EEXIST) << taken;
    }
  }
  EXPECT_EQ(read(file), "abc");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
  EXPECT_EQ(entries(dir.path()), 2u) << "no side file is left behind";
}

TEST(WriteNewFile, AFailedWriteLeavesNothing) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "big.txt";
  // A file size limit makes the write fail part way (EFBIG instead of SIGXFSZ).
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
  // again. The 65536 bytes written below exceed the 4096 allowed.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The code is kept and checked later, so that the limit and the signal handler are restored
  // before any assertion can report or return.
  int code = 0;
  try {
    write_new_file(file, std::string(64 * 1024, 'x'));
  } catch (const FileError& e) {
    code = e.code();
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(code, EFBIG);
  EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << "the partial file is removed";
}

// Folder iteration has no fixed order, so the names are sorted to make the lists comparable.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().native());
  std::sort(out.begin(), out.end());
  return out;
}

// Each failed step is named, and leaves the old file and nothing beside it.
TEST(ReplaceFile, AFailedStepIsNamedAndLeavesTheOldFile) {
  namespace fp = fault_points;
  struct Case {
    fp::Step fault;
    int error;
    ReplaceStep step;
  };
  // Writing and flushing both concern the side file and are reported as write_side. The target is
  // not touched until the rename, which has a step of its own.
  for (const Case& c : {Case{fp::Step::write, ENOSPC, ReplaceStep::write_side},
                        Case{fp::Step::flush, EIO, ReplaceStep::write_side},
                        Case{fp::Step::rename, EIO, ReplaceStep::replace}}) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    testing::TempDir dir;
    const fs::path target = dir.path() / "a.md";
    std::ofstream(target) << "old";
    fp::arm(c.fault, 1, c.error);
    try {
      replace_file(target, "new", 0644);
      ADD_FAILURE() << "reported success";
    } catch (const ReplaceError& e) {
      EXPECT_EQ(e.step(), c.step);
      EXPECT_EQ(e.code(), c.error);
    }
    // Resetting here keeps a fault armed for one case from reaching the next.
    fp::reset();
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"a.md"});
  }
  testing::TempDir dir;
  try {
    // No fault is needed here: the parent folder is missing, so the side file cannot be created.
    replace_file(dir.path() / "missing" / "a.md", "new", 0644);
    ADD_FAILURE() << "reported success";
  } catch (const ReplaceError& e) {
    EXPECT_EQ(e.step(), ReplaceStep::create_side);
    EXPECT_EQ(e.code(), ENOENT);
  }
}

TEST(ReplaceFile, AThrowFromPlacedPutsTheOldFileBack) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "a.md";
  std::ofstream(target) << "old";
  std::string seen;
  // The callback runs once the new content is in place, as `seen` proves. Its exception still
  // reaches the caller, after the old file has been put back.
  EXPECT_THROW(replace_file(target, "new", 0644, [&] {
                 seen = read(target);
                 throw std::runtime_error("stop");
               }),
               std::runtime_error);
  EXPECT_EQ(seen, "new");
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"a.md"});

  // After the commit the new content stays and no copy of the old file is left beside it. The mode
  // comes from the argument, not from the file replaced.
  Replacement kept = replace_file(target, "new", 0600);
  kept.commit();
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"a.md"});
}

}  // namespace
}  // namespace quillora::platform::durable_file
