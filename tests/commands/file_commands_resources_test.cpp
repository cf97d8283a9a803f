/*
 * Exercises the commands that read, open, rename, export and delete a note's attachments, and
 * those that purge the trash. A resource is addressed by a note path and a reference; the tests
 * expect it to resolve into that note's own folder under assets, with links followed, before a
 * command touches it. Exports also need a grant for the target. The trash tests edit the
 * trash_entries table directly to show that a stored path is checked before files are removed.
 */
#include "commands/file_commands_resources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "access/grants.h"
#include "access/resource_access.h"
#include "core/base64.h"
#include "db/database.h"
#include "library/resource_dirs.h"
#include "support/file_commands_fixture.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::value_of;

// Searching backwards from position 0 can match at the start alone, so the rest of the text is not
// scanned.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Two notes side by side, each with a resource in its own folder.
struct ResourceCommandsTest : testing::FileCommandsFixture {
  std::string own;    // "assets/<plan folder>"
  std::string other;  // "assets/<other folder>"
  // The folder names come from resource_dir_of, so the tests do not depend on how a note's path is
  // turned into one.
  void SetUp() override {
    write("plan.md", "# plan");
    write("other.md", "# other");
    own = resource_dirs::resource_dir_of(at("plan.md")).rel;
    other = resource_dirs::resource_dir_of(at("other.md")).rel;
    write(own + "/a.png", "PNG");
    write(own + "/notes.json", "{\"k\":1}");
    write(other + "/secret.png", "S");
  }
  // Calls built with this act for plan.md, which makes other.md's folder foreign to them.
  Json ref(const std::string& rel) { return {{"notePath", path_of("plan.md")}, {"relPath", rel}}; }
};

TEST_F(ResourceCommandsTest, ReadsOnlyTheNotesOwnResources) {
  EXPECT_EQ(value_of(call("get_note_resource_path", ref(own + "/a.png"))), path_of(own + "/a.png"));
  // A leading slash, a "./" and a doubled slash lead to the same file as the plain reference.
  for (const std::string& spelling : {own + "/a.png", "/" + own + "/a.png", "./" + own + "//a.png"})
    EXPECT_EQ(value_of(call("read_note_resource_base64", ref(spelling))), base64::encode("PNG")) << spelling;
  EXPECT_EQ(value_of(call("read_note_resource_text", ref(own + "/notes.json"))), "{\"k\":1}");
  EXPECT_EQ(value_of(call("read_note_resource_base64", ref("/somewhere/else/a.png"))), base64::encode("PNG"))
      << "an absolute reference is found by its name in the note's folder";

  fs::create_directories(base / "outside");
  std::ofstream(base / "outside" / "x.png") << "X";
  fs::create_symlink(base / "outside" / "x.png", at(own + "/link.png"));
  // The link target is what counts: link.png leads out of the library and peek.png into another
  // note's folder, so the two get different refusals although both links sit in the right folder.
  fs::create_symlink(at(other + "/secret.png"), at(own + "/peek.png"));
  write("assets/loose.png", "L");
  // substr(7) drops "assets/", so the second case steps from plan's folder up to its sibling. It
  // is refused for the ".." itself, with another error than the direct reference to the same file
  // in the first case.
  struct Case {
    std::string rel, error_start;
  } cases[] = {
      {other + "/secret.png", "该文件不是笔记附件资源"},
      {own + "/../" + other.substr(7) + "/secret.png", "附件路径非法"},
      {"../plan.md", "附件路径非法"},
      {"plan.md", "该文件不是笔记附件资源"},
      {"assets/loose.png", "该文件不是笔记附件资源"},
      {own + "/link.png", "文件路径超出当前笔记目录"},
      {own + "/peek.png", "该文件不是笔记附件资源"},
      {own, "该文件不是笔记附件资源"},
      {own + "/missing.png", "无法解析路径 "},
      {"/elsewhere/missing.png", "附件未关联到当前笔记资源目录: "},
  };
  for (const auto& c : cases)
    EXPECT_PRED2(starts_with, error_of(call("read_note_resource_base64", ref(c.rel))), c.error_start) << c.rel;
  // The note path is judged before the reference: "x" does not exist, yet the error is about the
  // note's extension, which must be lower-case.
  write("Upper.MD", "x");
  EXPECT_EQ(error_of(call("get_note_resource_path", {{"notePath", path_of("Upper.MD")}, {"relPath", "x"}})),
            "笔记操作只允许 Markdown 文件");
}

TEST_F(ResourceCommandsTest, RefusesToOpenWhatWouldRun) {
  // The last extension decides, in any case of letters: Report.EXE and archive.tar.exe are both
  // refused.
  for (const char* name : {"Report.EXE", "archive.tar.exe", "run.ps1", "app.desktop", "go.sh"}) {
    write(own + "/" + name, "x");
    EXPECT_EQ(error_of(call("open_note_resource", ref(own + "/" + name))), kExecutableRefused) << name;
  }
  write(own + "/tool", "#!/bin/sh\n");
  // The file has no extension, so the owner's execute bit by itself must cause the refusal.
  fs::permissions(at(own + "/tool"), fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_EQ(error_of(call("open_note_resource", ref(own + "/tool"))), kExecutableRefused);
  // The last extension of script.js.txt is .txt, and by the std::filesystem rules ".exe" and "exe"
  // have none. The check is called directly here, so no file gets opened.
  for (const char* name : {"script.js.txt", ".exe", "exe"}) {
    write(own + "/" + name, "x");
    EXPECT_NO_THROW(refuse_executable_resource(at(own + "/" + name))) << name;
  }
}

TEST_F(ResourceCommandsTest, RenameKeepsTheResourceInItsFolder) {
  Json args = ref(own + "/a.png");
  // The slash becomes an underscore, which keeps the file in its folder instead of moving it into
  // "b".
  args["newName"] = "b/c.png";
  EXPECT_EQ(value_of(call("rename_note_resource", args)), own + "/b_c.png");
  args["relPath"] = own + "/b_c.png";
  // The new name equals the current one. The file itself counts as holding that name, so the
  // result gets the suffix (2).
  args["newName"] = "b_c.png";
  EXPECT_EQ(value_of(call("rename_note_resource", args)), own + "/b_c (2).png");
  args["relPath"] = own + "/b_c (2).png";
  // Spaces and dots are trimmed before the test for emptiness, so "..." counts as blank.
  for (const char* blank : {"", "  ", "..."}) {
    args["newName"] = blank;
    EXPECT_EQ(error_of(call("rename_note_resource", args)), "附件名不能为空") << blank;
  }
}

TEST_F(ResourceCommandsTest, SaveAsNeedsAGrantForThatTarget) {
  const fs::path target = base / "out" / "copy.png";
  fs::create_directories(target.parent_path());
  // The target exists beforehand, which shows that a granted save replaces it.
  std::ofstream(target) << "old";
  auto grant = path_policy::grant_save_target(*policy, target);
  Json args = ref(own + "/a.png");
  args["targetPath"] = target.string();
  args["targetGrant"] = grant.grant;
  EXPECT_EQ(value_of(call("save_note_resource_as", args)), nullptr);
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "PNG");
  // One grant pays for one save; the second attempt is refused although path and target are
  // unchanged.
  EXPECT_EQ(error_of(call("save_note_resource_as", args)), "文件授权无效或已经使用");
}

TEST_F(ResourceCommandsTest, DeleteFileOnlyInsideANotesResourceFolder) {
  // Lying below a folder called assets is not enough: loose.png has no note folder around it, and
  // sub/assets/x belongs to no note.
  write("assets/loose.png", "L");
  write("sub/assets/x/y.png", "Y");
  for (const std::string& rel : {std::string("plan.md"), std::string("assets/loose.png"), std::string("sub/assets/x/y.png")})
    EXPECT_EQ(error_of(call("delete_file", {{"filePath", path_of(rel)}})), resource_access::kNotAttachment) << rel;
  // Two steps up from assets/<folder> lead to the library root, so this path means plan.md and
  // must be refused like the direct one.
  EXPECT_EQ(error_of(call("delete_file", {{"filePath", path_of(own + "/../../plan.md")}})), resource_access::kNotAttachment);
  EXPECT_TRUE(exists("plan.md"));
  EXPECT_EQ(value_of(call("delete_file", {{"filePath", path_of(other + "/secret.png")}})), nullptr)
      << "another note's own resource is still an attachment of the library";
  EXPECT_EQ(value_of(call("delete_file", {{"filePath", path_of(own + "/a.png")}})), nullptr);
  EXPECT_FALSE(exists(own + "/a.png"));
}

TEST_F(ResourceCommandsTest, PurgingChecksTheEntryLiesInTheTrash) {
  call("write_note", {{"filePath", path_of("gone.md")}, {"content", "x"}});
  call("delete_note", {{"filePath", path_of("gone.md")}});
  call("write_note", {{"filePath", path_of("gone2.md")}, {"content", "y"}});
  call("delete_note", {{"filePath", path_of("gone2.md")}});
  // Two entries exist at this point. Purging one must leave the other, which the last part of the
  // test empties.
  const std::string entry = text_of("SELECT id FROM trash_entries ORDER BY trash_path LIMIT 1");
  EXPECT_EQ(value_of(call("permanent_delete", {{"entryId", entry}})), nullptr);
  EXPECT_EQ(text_of("SELECT count(*) FROM trash_entries"), "1");
  EXPECT_EQ(error_of(call("permanent_delete", {{"entryId", entry}})), "回收记录不存在");

  // A row that points at a folder outside any trash removes nothing.
  {
    // The connection is used directly, so its mutex is held for the statement; the block releases
    // it before the next command runs.
    std::lock_guard lock(app.db->writer->mutex);
    app.db->writer->connection->execute_batch(
        "INSERT INTO trash_entries (id, kind, original_path, trash_path, deleted_at) VALUES ('forged', 'note', '" +
        path_of("x.md") + "', '" + path_of("sub/plan.md") + "', '2000-01-01 00:00:00')");
  }
  write("sub/plan.md", "keep");
  EXPECT_EQ(error_of(call("permanent_delete", {{"entryId", "forged"}})), "回收路径无效");
  // One invalid row stops the whole run. The genuine entry survives it, as the later call still
  // finds exactly one entry to remove.
  EXPECT_EQ(error_of(call("empty_trash")), "回收路径无效");
  EXPECT_EQ(read("sub/plan.md"), "keep");
  {
    std::lock_guard lock(app.db->writer->mutex);
    app.db->writer->connection->execute_batch("DELETE FROM trash_entries WHERE id = 'forged'");
  }
  EXPECT_EQ(value_of(call("empty_trash")), 1);
  EXPECT_EQ(text_of("SELECT count(*) FROM trash_entries"), "0");
  // The trash folder itself stays; is_empty would throw if it were gone.
  EXPECT_EQ(fs::is_empty(at(".trash")), true);
}

}  // namespace
}  // namespace quillora::commands
