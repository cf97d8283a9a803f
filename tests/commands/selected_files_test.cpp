/*
 * Checks the command that turns a task folder and its selected-files.json into granted paths. The
 * fixture sets up the data folder, a token and the task folder named after it; file and manifest
 * fill that folder, and grant_error returns the refusal text. The tests follow one accepted
 * selection, then a table of refused manifests, then tokens and folders that must not be accepted.
 * The manifest is rewritten for each row, while the files stay the same.
 */
#include "commands/selected_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/uuid.h"
#include "support/file_commands_fixture.h"
#include "support/scoped_env.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::value_of;

class SelectedFilesTest : public testing::FileCommandsFixture {
 protected:
  // The token's initializer runs before this body, so task can be built from it. The variable has
  // to be set before a command looks for the folder.
  SelectedFilesTest() : env("XDG_DATA_HOME", (base / "xdg").string()) {
    task = base / "xdg" / "com.quillora.desktop" / "quillora-exports" / token;
    fs::create_directories(task);
  }
  // Creates an empty file and then sets its length, so large files need no data written. Parent
  // folders are made as needed.
  void file(const std::string& rel, std::uint64_t size) const {
    fs::create_directories((task / rel).parent_path());
    std::ofstream(task / rel).close();
    fs::resize_file(task / rel, size);
  }
  void manifest(const std::string& text) const { std::ofstream(task / "selected-files.json") << text; }
  std::string grant_error() { return error_of(call("grant_android_selected_files", {{"token", token}})); }

  testing::ScopedEnv env;
  std::string token = uuid::new_v4();
  fs::path task;
};

TEST_F(SelectedFilesTest, GrantsOneUseFilesInManifestOrder) {
  file("b.md", 3);
  file("sub/a.png", 5);
  // The two entries use the object and the array form, and the backslash in the second counts as a
  // folder separator. The extra key is ignored.
  manifest(R"({"files":[{"path":"b.md","bytes":3},["sub\\a.png",5]],"other":1})");
  const Json first = value_of(call("grant_android_selected_files", {{"token", token}}));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["path"], (task / "b.md").string());
  EXPECT_EQ(first[1]["path"], (task / "sub/a.png").string());
  // A second call hands out new grants, and the check after it shows that the first grant still
  // holds.
  const Json second = value_of(call("grant_android_selected_files", {{"token", token}}));
  EXPECT_NE(first[0]["grant"], second[0]["grant"]);
  EXPECT_EQ(path_policy::check_granted_path(*policy, task / "b.md", first[0]["grant"].get<std::string>()),
            task / "b.md");
}

TEST_F(SelectedFilesTest, RefusalsTable) {
  file("a.md", 3);
  file("big1.bin", kMaxSelectedFileBytes);
  file("big2.bin", kMaxSelectedFileBytes);
  file("one.bin", 1);
  fs::create_symlink(task / "a.md", task / "link.md");
  fs::create_directories(task / "dir");
  // 21 entries, one over the limit. They also repeat one path, yet the count is reported, so it is
  // checked before duplicates.
  std::string many = R"({"files":[)";
  for (int i = 0; i < 21; ++i) many += std::string(i ? "," : "") + R"({"path":"a.md","bytes":3})";
  many += "]}";
  // Path rules come first: duplicates, "..", absolute paths and drive letters are refused by their
  // text. Then the file must be a regular one, not a link or folder, with the stated size. Sizes
  // must be whole non-negative numbers, so 3.0 is refused, as is a repeated key.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"files":[]})", "一次请选择 1 至 20 个文件"},
      {many, "一次请选择 1 至 20 个文件"},
      {R"({"files":[{"path":"a.md","bytes":3},{"path":"a.md","bytes":3}]})", "所选文件路径无效"},
      {R"({"files":[{"path":"../a.md","bytes":3}]})", "所选文件路径无效"},
      {R"({"files":[{"path":"/etc/passwd","bytes":3}]})", "所选文件路径无效"},
      {R"({"files":[{"path":"C:a.md","bytes":3}]})", "所选文件路径无效"},
      {R"({"files":[{"path":"x\\..\\a.md","bytes":3}]})", "所选文件路径无效"},
      {R"({"files":[{"path":"a.md","bytes":4}]})", "所选文件校验失败，请重新选择"},
      {R"({"files":[{"path":"link.md","bytes":3}]})", "所选文件校验失败，请重新选择"},
      {R"({"files":[{"path":"dir","bytes":0}]})", "所选文件校验失败，请重新选择"},
      {R"({"files":[{"path":"","bytes":0}]})", "所选文件校验失败，请重新选择"},
      {R"({"files":[{"path":"gone.md","bytes":3}]})", "所选文件已失效，请重新选择"},
      {R"({"files":[{"path":"big1.bin","bytes":104857600},{"path":"big2.bin","bytes":104857600},)"
       R"({"path":"one.bin","bytes":1}]})",
       "所选文件超过 200 MB，请分批选择"},
      {R"({"files":[{"path":"a.md","bytes":3.0}]})", "文件选择记录无效"},
      {R"({"files":[{"path":"a.md","bytes":-3}]})", "文件选择记录无效"},
      {R"({"files":[{"path":"a.md","bytes":3,"bytes":3}]})", "文件选择记录无效"},
      {R"({"files":[{"path":"a.md"}]})", "文件选择记录无效"},
  };
  for (const auto& [text, want] : cases) {
    manifest(text);
    EXPECT_EQ(grant_error(), want) << text.substr(0, 80);
  }
  // Two files of 104857600 bytes meet both the per-file and the total limit exactly, so the row
  // refused above failed over the one extra byte.
  manifest(R"({"files":[{"path":"big1.bin","bytes":104857600},{"path":"big2.bin","bytes":104857600}]})");
  EXPECT_EQ(value_of(call("grant_android_selected_files", {{"token", token}})).size(), 2u);

  // Trailing spaces are valid JSON, so the manifest can be padded to exactly the size limit and
  // still parse. One more space puts it over.
  std::string padded = R"({"files":[{"path":"a.md","bytes":3}]})";
  padded.resize(kMaxManifestBytes, ' ');
  manifest(padded);
  EXPECT_EQ(value_of(call("grant_android_selected_files", {{"token", token}})).size(), 1u);
  manifest(padded + " ");
  EXPECT_EQ(grant_error(), "文件选择记录过大");
  fs::remove(task / "selected-files.json");
  EXPECT_EQ(grant_error(), "文件选择记录缺失");
}

TEST_F(SelectedFilesTest, TokenAndTaskFolder) {
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare = token;
  std::erase(bare, '-');
  // With a folder present under the upper-case name, the refusal comes from the token's form and
  // not from a missing folder.
  fs::create_directories(task.parent_path() / upper);
  // A token must be the lower-case, hyphenated text. Upper case, no hyphens and braces are other
  // spellings of the same UUID and are refused.
  for (const std::string& bad : {upper, bare, "{" + token + "}"})
    EXPECT_EQ(error_of(call("grant_android_selected_files", {{"token", bad}})), "文件选择任务无效") << bad;
  // A well-formed token without a folder gets a different text from a malformed one.
  EXPECT_EQ(error_of(call("grant_android_selected_files", {{"token", uuid::new_v4()}})), "所选文件已失效");
  // A task folder that is a link to somewhere else.
  const std::string linked = uuid::new_v4();
  fs::create_directories(base / "elsewhere");
  // The link's name is a valid token, but following it would grant files outside the exports
  // folder.
  fs::create_directory_symlink(base / "elsewhere", task.parent_path() / linked);
  EXPECT_EQ(error_of(call("grant_android_selected_files", {{"token", linked}})), "文件选择目录无效");
}

}  // namespace
}  // namespace quillora::commands
