/*
 * Writes files of known content into a temporary folder and compares what the read functions
 * return with that content. Failures are checked through the errno value held in the error side of
 * the result. For the functions that take a descriptor the test opens and closes the file itself;
 * the capped one takes a path and a limit.
 */
#include "platform/file_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "support/temp_dir.h"

namespace quillora::testing {
namespace {

TEST(ReadToEnd, ReadsWholeFilesWhateverTheHint) {
  TempDir dir;
  const std::string big(70'000, 'x');
  const struct {
    std::string content;
    std::size_t hint;
  } cases[] = {
      {"", 0}, {"", 10}, {"abc", 0}, {"abc", 3}, {"abc", 1}, {"abc", 100}, {big, 0}, {big, big.size()}, {big, 5},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / "f";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is opened for reading.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto got = platform::read_to_end(fd, c.hint);
    ::close(fd);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.content) << c.content.size() << " bytes, hint " << c.hint;
  }
}

TEST(ReadToEnd, GivesTheErrnoOfAFailedRead) {
  TempDir dir;
  // A folder can be opened read-only, so the failure comes from the read and not from open.
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto got = platform::read_to_end(fd);
  ::close(fd);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), EISDIR);
}

TEST(ReadFileCapped, ReadsFilesUpToTheCapAndRefusesLargerOnes) {
  TempDir dir;
  const auto path = dir.path() / "f";
  const std::string big(70'000, 'x');
  const struct {
    std::string content;
    std::size_t limit;
    int error;  // 0: read whole
  } cases[] = {
      {"", 0, 0}, {"abc", 3, 0}, {"abc", 2, EFBIG}, {big, big.size(), 0}, {big, big.size() - 1, EFBIG},
  };
  // The last case leaves 70,000 bytes in the file, which the read_up_to checks after the loop
  // depend on.
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    const auto got = platform::read_file_capped(path, c.limit);
    if (c.error == 0) {
      ASSERT_TRUE(got.has_value()) << c.content.size() << " bytes, cap " << c.limit;
      EXPECT_EQ(*got, c.content);
    } else {
      ASSERT_FALSE(got.has_value()) << c.content.size() << " bytes, cap " << c.limit;
      EXPECT_EQ(got.error(), c.error);
    }
  }
  EXPECT_EQ(platform::read_file_capped(dir.path() / "missing", 10).error(), ENOENT);
  EXPECT_EQ(platform::read_file_capped(dir.path(), 10).error(), EISDIR);

  // read_up_to stops at its limit, and short of it at the end.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Both calls share the descriptor's offset: the first takes 66,000 of 70,000 bytes, the second
  // the 4,000 left.
  EXPECT_EQ(platform::read_up_to(fd, 66'000)->size(), 66'000u);
  EXPECT_EQ(platform::read_up_to(fd, 66'000)->size(), 4'000u);
  ::close(fd);
}

}  // namespace
}  // namespace quillora::testing
