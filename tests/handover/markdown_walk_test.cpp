#include "handover/markdown_walk.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>

#include "support/cli_env.h"

namespace quillora::handover {
namespace {

namespace fs = std::filesystem;
using testing::CliEnv;

// The walk starts on one thread and brings in more as the folder proves
// large: a tree of several thousand notes, one folder with more names than a
// job takes, must still give every note once, in path order, with its facts.
TEST(MarkdownWalkTest, WalkOfALargeTreeGivesEveryNoteOnceInPathOrder) {
  CliEnv env;
  std::vector<std::string> expected;
  const auto add = [&](const std::string& rel, std::size_t bytes) {
    const fs::path path = env.notes() / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
    if (rel.ends_with(".md") && rel.find("assets/") == std::string::npos) expected.push_back(rel);
  };
  for (int a = 0; a < 40; ++a)
    for (int b = 0; b < 6; ++b)
      for (int n = 0; n < 25; ++n)
        add("f" + std::to_string(a) + "/g" + std::to_string(b) + "/n" + std::to_string(n) + ".md", n);
  for (int n = 0; n < 700; ++n) add("wide/w" + std::to_string(n) + ".md", 3);
  add("wide/assets/r.md", 1);
  add("f0/other.txt", 1);
  std::sort(expected.begin(), expected.end());

  std::vector<std::string> walked;
  bool facts = true;
  for (const WalkedFile file : list_markdown_files(env.notes())) {
    walked.emplace_back(file.rel_path);
    facts = facts && file.size == static_cast<std::int64_t>(fs::file_size(file.path_in(env.notes())));
  }
  EXPECT_EQ(walked, expected);
  EXPECT_TRUE(facts);
  EXPECT_EQ(list_markdown_files(env.notes(), false).size(), expected.size());
  EXPECT_EQ(count_markdown_files(env.notes()), expected.size());
}

// An unset notes folder (an empty path) holds no notes: the walk must not
// fall back to the current folder.
TEST(MarkdownWalkTest, AnEmptyPathWalksNothing) {
  CliEnv env;
  env.write_note("here.md", "x");
  const fs::path before = fs::current_path();
  fs::current_path(env.notes());
  const auto walked = list_markdown_files("").files.size();
  const auto counted = count_markdown_files("");
  fs::current_path(before);
  EXPECT_EQ(walked, 0u);
  EXPECT_EQ(counted, 0u);
}

TEST(MarkdownWalkTest, ContainmentComparesWholeComponents) {
  CliEnv env;
  EXPECT_TRUE(is_inside_folder(env.notes(), env.notes() / "a" / "b.md"));
  EXPECT_TRUE(is_inside_folder(env.notes(), env.notes() / "x" / ".." / "b.md"));
  EXPECT_FALSE(is_inside_folder(env.notes(), env.notes() / ".." / "b.md"));
  EXPECT_FALSE(is_inside_folder(env.notes(), fs::path(env.notes().string() + "2") / "b.md"));
  fs::create_directory_symlink(env.root(), env.notes() / "escape");
  EXPECT_FALSE(is_inside_folder(env.notes(), env.notes() / "escape" / "b.md"));
}

}  // namespace
}  // namespace quillora::handover
