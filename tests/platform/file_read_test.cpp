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
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto got = platform::read_to_end(fd);
  ::close(fd);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), EISDIR);
}

}  // namespace
}  // namespace quillora::testing
