/*
 * Runs the OCR resource listing and the note indexing commands against a temporary library and
 * inspects the database rows they leave. Notes and asset files are laid down first, then a command
 * is called, and SQL queries or the returned JSON show the effect. Refused calls are checked both
 * by their message and by the absence of new rows.
 */
#include "commands/ocr_commands.h"

#include <gtest/gtest.h>

#include "support/ocr_fixture.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;

struct OcrCommandsTest : testing::OcrFixture {};

TEST_F(OcrCommandsTest, ResourceListOnlyForTheTrustedRoot) {
  write("assets/a.png", "png");
  write("sub/assets/b.png", "png");
  add_note("n1", "a.md", "![a](assets/a.png)");
  add_note("n2", "sub/b.md", "![b](assets/b.png)");

  const Json listed = call("list_ocr_resources", {{"notesDir", root_text()}});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["resource_path"], (root_ / "assets/a.png").string());
  EXPECT_EQ(listed[0]["status"], "pending");
  EXPECT_TRUE(listed[0]["error_message"].is_null());

  // A folder inside the library is refused with a different message from one outside it, while a
  // missing folder below the root gives an empty list instead of an error.
  EXPECT_EQ(refusal("list_ocr_resources", {{"notesDir", (root_ / "sub").string()}}), "OCR 资源目录必须是当前笔记库");
  EXPECT_EQ(refusal("list_ocr_resources", {{"notesDir", dir_.path().string()}}), "文件路径超出当前笔记目录");
  EXPECT_EQ(call("list_ocr_resources", {{"notesDir", (root_ / "missing").string()}}), Json::array());
}

TEST_F(OcrCommandsTest, IndexNoteContentRefreshesRowsFromTheGivenText) {
  const std::string path = add_note("keep-id", "plan.md", "on disk");
  add_note("t1", "target.md", "x");
  // The indexing call below has to add its tags to this metadata without dropping the web_clip
  // key.
  exec("UPDATE notes SET metadata = '{\"web_clip\":1}' WHERE id = 'keep-id'");

  // The text passed in differs from the file's "on disk", so the row shows which of the two was
  // indexed. The link [[target]] must resolve to the note stored as target.md.
  EXPECT_TRUE(call("index_note_content", {{"filePath", path}, {"content", "# 项目计划\nsee [[target]] here"}}).is_null());
  EXPECT_EQ(text_of("SELECT content FROM notes WHERE file_path = '" + path + "'"), "# 项目计划\nsee [[target]] here");
  EXPECT_EQ(int_of("SELECT count(*) FROM notes WHERE file_path = '" + path + "'"), 1);
  EXPECT_EQ(text_of("SELECT target_note_id FROM backlinks WHERE source_note_id = 'keep-id'"), "t1");
  // Among the topics: the note's path (a random temporary folder) may name another one first.
  EXPECT_EQ(int_of("SELECT count(*) FROM notes, json_each(notes.metadata, '$.auto_tags') WHERE notes.id = 'keep-id' AND "
                   "json_each.value = '项目'"),
            1);
  EXPECT_EQ(int_of("SELECT json_extract(metadata, '$.web_clip') FROM notes WHERE id = 'keep-id'"), 1);
  // Indexing given text leaves no entry in the index state table.
  EXPECT_EQ(int_of("SELECT count(*) FROM note_index_state"), 0);

  // A path without a row gets a new one.
  const std::string fresh = (root_ / "fresh.md").string();
  call("index_note_content", {{"filePath", fresh}, {"content", "hello"}});
  // The text "hello" has no heading, so the title comes from the file name. The file itself is not
  // created.
  EXPECT_EQ(text_of("SELECT title FROM notes WHERE file_path = '" + fresh + "'"), "fresh");
  EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(OcrCommandsTest, IndexNoteContentRefusesPathsOutsideTheNotesRoot) {
  const int before = int_of("SELECT count(*) FROM notes");
  struct Case {
    std::string path;
    std::string refusal;
  };
  // An empty path is treated like a relative one. The last path is refused for its ".." segment,
  // with a message of its own and not the one for paths outside the root.
  const std::vector<Case> cases = {
      {"", "只允许绝对文件路径"},
      {"relative.md", "只允许绝对文件路径"},
      {"/", "文件路径超出当前笔记目录"},
      {"/etc/passwd", "文件路径超出当前笔记目录"},
      {(dir_.path() / "beside.md").string(), "文件路径超出当前笔记目录"},
      {(root_ / ".." / "up.md").string(), "路径不能包含上级目录"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal("index_note_content", {{"filePath", c.path}, {"content", "zebrafish"}}), c.refusal) << c.path;
  EXPECT_EQ(int_of("SELECT count(*) FROM notes"), before);
  // The odd word appears in no other note here, so a single matching row would show that a refused
  // call had stored its content.
  EXPECT_EQ(int_of("SELECT count(*) FROM notes WHERE content = 'zebrafish'"), 0);
}

}  // namespace
}  // namespace quillora::commands
