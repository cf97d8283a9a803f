/*
 * Checks how an indexed note file is remembered in note_index_state and later recognised as
 * unchanged. A root and a file path first become a key of root and relative path; a row under that
 * key then holds size, modification time, content hash and index version. The fixture writes real
 * files and stamps their times, because recording and checking both look at the file on disk. A
 * test therefore writes, stamps, records and then asks whether the row is still current.
 */
#include "db/fingerprints.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "db/database.h"
#include "support/db_fixture.h"

namespace quillora::db::queries {
namespace {

using testing::DbFixture;

TEST(IndexStateKeyTest, Cases) {
  using Key = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* root;
    const char* file;
    Key key;
  };
  const Case cases[] = {
      {R"(\\?\C:\Notes\)", R"(C:\Notes\Work\a.md)", std::pair<std::string, std::string>{"C:/Notes", "Work/a.md"}},
      {"C:/Notes", "c:/notes/Work/a.md", std::pair<std::string, std::string>{"C:/Notes", "Work/a.md"}},
      {"C:/Notes", "C:/Notes2/a.md", std::nullopt},
      {"C:/Notes", "D:/x.md", std::nullopt},
      {"C:/Notes", "C:/Notes", std::nullopt},
      {"/home/u/笔记//", "/home/u/笔记/a.md", std::pair<std::string, std::string>{"/home/u/笔记", "a.md"}},
      {"/home/u/笔记", "/home/u/笔迹/a.md", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(index_state_key(c.root, c.file), c.key) << c.root << " " << c.file;
}

// ---- index fingerprints ----

class FingerprintTest : public DbFixture {
 protected:
  // The temporary stream closes at the end of its statement, so the bytes are on disk before a
  // test stamps or records the file.
  std::filesystem::path write(const std::string& rel, const std::string& bytes) {
    auto p = dir() / "notes" / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Sets access and modification time together. A failed ASSERT here leaves just this helper, not
  // the calling test.
  void set_mtime(const std::filesystem::path& p, long sec, long nsec) {
    timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  std::filesystem::path root() const { return dir() / "notes"; }
};

TEST_F(FingerprintTest, RecordsOneRowPerExactKeyAndRefreshesIt) {
  auto file = write("Work/a.md", "hello");
  set_mtime(file, 1700000000, 123);
  record_index_state(conn(), root(), file, "hello");
  // The time is one number of nanoseconds: 1700000000 s * 10^9 + 123 gives 1700000000000000123.
  EXPECT_EQ(text_of("SELECT root_path || '|' || rel_path || '|' || file_size || '|' || modified_ns || '|' "
                    "|| index_version FROM note_index_state"),
            root().string() + "|Work/a.md|5|1700000000000000123|" + std::to_string(kIndexVersion));
  EXPECT_EQ(text_of("SELECT content_hash FROM note_index_state"),
            "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_TRUE(index_state_current(conn(), root(), file));

  std::ofstream(file, std::ios::binary) << "hello!!";
  record_index_state(conn(), root(), file, "hello!!");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_index_state"), 1);
  EXPECT_EQ(int_of("SELECT file_size FROM note_index_state"), 7);

  // Differs from the first file in case alone. The relative path is compared exactly, so this adds
  // a second row instead of refreshing the first.
  auto twin = write("work/A.md", "hello!!");
  record_index_state(conn(), root(), twin, "hello!!");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_index_state"), 2);
}

TEST_F(FingerprintTest, CurrencyFollowsSizeTimeAndVersionNotContent) {
  auto file = write("a.md", "abc");
  set_mtime(file, 1700000000, 0);
  record_index_state(conn(), root(), file, "abc");
  EXPECT_TRUE(index_state_current(conn(), root(), file));

  std::ofstream(file, std::ios::binary) << "xyz";  // same size
  // Rewriting moved the modification time, so it is put back. Size and time then match the row
  // although the content changed, and the file still counts as current.
  set_mtime(file, 1700000000, 0);
  EXPECT_TRUE(index_state_current(conn(), root(), file));

  set_mtime(file, 1700000001, 0);
  EXPECT_FALSE(index_state_current(conn(), root(), file));

  // Recording again makes size and time match, which leaves the version as the sole difference in
  // the next check. That needs a kIndexVersion other than 1.
  record_index_state(conn(), root(), file, "xyz");
  conn().execute_batch("UPDATE note_index_state SET index_version = 1");
  EXPECT_FALSE(index_state_current(conn(), root(), file));

  set_mtime(file, -5, 0);  // before the epoch
  record_index_state(conn(), root(), file, "xyz");
  // Five seconds before the epoch would be a negative count; the stored value stops at 0.
  EXPECT_EQ(int_of("SELECT modified_ns FROM note_index_state"), 0);
}

TEST_F(FingerprintTest, MissingFilesAndFilesOutsideTheRootRecordNothing) {
  auto outside = dir() / "elsewhere.md";
  std::ofstream(outside) << "x";
  record_index_state(conn(), root(), outside, "x");
  // This path has a valid key but no file behind it, while the one above has a file but no key.
  // Neither call may throw or leave a row.
  record_index_state(conn(), root(), root() / "gone.md", "x");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_index_state"), 0);
  EXPECT_FALSE(index_state_current(conn(), root(), outside));
  EXPECT_FALSE(index_state_current(conn(), root(), root() / "gone.md"));
}

}  // namespace
}  // namespace quillora::db::queries
