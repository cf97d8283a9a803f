/*
 * Exercises the import commands, from the HTML converter alone up to one picked file, a file list
 * and a whole folder. Sources are written under base/src, outside the library folder `notes`; a
 * test obtains a grant for the source from path_policy, sends path and grant to a command, then
 * checks the JSON reply and the files in the library. A grant is spent by use, so each further
 * import needs a fresh one from the shared `policy`.
 */
#include "commands/file_commands_import.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/grants.h"
#include "support/file_commands_fixture.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::value_of;

struct ImportCommandsTest : testing::FileCommandsFixture {
  // Binary mode lets bytes such as 0xFF reach the disk unchanged. Folders named in `rel` are made
  // first, because ofstream does not create them.
  fs::path source(const std::string& rel, const std::string& bytes) {
    fs::path p = base / "src" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

TEST(HtmlImport, ConvertsStructureAndNeverPlantsMarkup) {
  struct Case {
    std::string html, markdown;
  } cases[] = {
      {"Title<h1>Intro</h1><p>One</p><p>Two</p>", "Title\n\n# Intro\n\nOne\n\nTwo"},
      {"<ul><li>a</li><li>b</li></ul>", "- a\n- b"},
      {"a<BR>b<br />c<br class=\"x\">d", "a\nb\ncd"},
      {"x<script>alert(1)</script>y<style>p{}</style>z", "xyz"},
      {"&lt;script&gt;alert(1)&lt;/script&gt;", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"&amp;lt;b&amp;gt; &amp;quot; &#60;", "&lt;b&gt; \" &#60;"},
      {"a&nbsp;b\r\n  c  \r\n", "a b\n  c"},
      {"", ""},
  };
  // Entities are decoded one level at most: an encoded ampersand followed by "lt;" yields the text
  // of an encoded bracket and stops there, and a bracket that arrives encoded stays so. Decoding
  // twice would turn quoted text into live tags.
  for (const auto& c : cases) EXPECT_EQ(html_to_markdown_import(c.html), c.markdown) << c.html;
}

TEST_F(ImportCommandsTest, ImportOnePickedFile) {
  const fs::path page = source("Page.html", "<h2>Hi</h2><p>there</p>");
  auto grant = path_policy::grant_picked_file(*policy, page);
  const Json note = value_of(call("import_note", {{"sourcePath", page.string()}, {"sourceGrant", grant.grant}}));
  EXPECT_EQ(note["file_path"], path_of("Page.md"));
  EXPECT_EQ(read("Page.md"), "## Hi\n\nthere");
  // The first import spent the grant, so the same path and grant are now refused.
  EXPECT_EQ(error_of(call("import_note", {{"sourcePath", page.string()}, {"sourceGrant", grant.grant}})),
            "文件授权无效或已经使用");

  struct Case {
    std::string name, bytes, error;
  } cases[] = {{"a.pdf", "x", "仅支持 Markdown、TXT 和 HTML 文件"},
               {"bad.txt", "\xFF", "导入文件不是有效 UTF-8 文本"},
               {"big.md", std::string(kMaxImportBytes + 1, 'a'), "单个导入文件不能超过 16 MB"}};
  // Each case holds a valid grant, so the refusal comes from the file's extension, bytes or size;
  // big.md is one byte over the limit.
  for (const auto& c : cases) {
    const fs::path p = source(c.name, c.bytes);
    auto g = path_policy::grant_picked_file(*policy, p);
    EXPECT_EQ(error_of(call("import_note", {{"sourcePath", p.string()}, {"sourceGrant", g.grant}})), c.error) << c.name;
  }
}

TEST_F(ImportCommandsTest, FolderImportKeepsLayoutAndLeavesInternalFilesBehind) {
  source("a.md", "A");
  source("sub/b.txt", "B");
  source("sub/pic.png", "PNG");
  source("sub/run.sh", "#!/bin/sh");
  source("sub/notes.bin", "?");
  source(".trash/x/old.md", "trash");
  source("_quillora_library/tags/t.json", "{}");
  source(".quillora-sync-backup/c.md", "c");
  source("sub/bad.md", "\xFF");
  fs::create_symlink("/etc/passwd", base / "src" / "link.md");
  // The library already holds this name, so the attachment is skipped, not overwritten.
  write("sub/pic.png", "EXISTING");
  const fs::path folder = base / "src";
  auto grant = path_policy::grant_import_directory(*policy, folder);
  const Json summary =
      value_of(call("import_notes_from_directory", {{"sourcePath", folder.string()}, {"sourceGrant", grant.grant}}));
  EXPECT_EQ(summary["source"], folder.string());
  // The three scanned notes are a.md, b.txt and bad.md: two imported, one failed. The link and the
  // internal folders show up in no count.
  EXPECT_EQ(summary["scanned"], 3);
  EXPECT_EQ(summary["imported"], 2);
  EXPECT_EQ(summary["skipped"], 3) << "run.sh, notes.bin and the taken pic.png";
  EXPECT_EQ(summary["copiedAttachments"], 0);
  ASSERT_EQ(summary["failed"].size(), 1u);
  EXPECT_EQ(summary["failed"][0]["reason"], "导入文件不是有效 UTF-8 文本");
  EXPECT_EQ(read("a.md"), "A");
  EXPECT_EQ(read("sub/b.md"), "B");
  EXPECT_EQ(read("sub/pic.png"), "EXISTING");
  for (const char* internal : {".trash/x/old.md", "_quillora_library", ".quillora-sync-backup", "link.md"})
    EXPECT_FALSE(exists(internal)) << internal;

  // The grant is valid here; the library itself is refused as a source.
  auto own = path_policy::grant_import_directory(*policy, notes);
  EXPECT_EQ(error_of(call("import_notes_from_directory", {{"sourcePath", notes.string()}, {"sourceGrant", own.grant}})),
            "不能把当前笔记库作为导入来源；请另选外部导出目录");
}

TEST_F(ImportCommandsTest, FileListImportReportsEachFile) {
  const fs::path a = source("x/a.md", "first");
  write("a.md", "taken");
  const fs::path b = source("b.markdown", "second");
  Json files = Json::array({{{"path", a.string()}, {"grant", path_policy::grant_picked_file(*policy, a).grant}},
                            {{"path", b.string()}, {"grant", "forged"}}});
  const Json summary = value_of(call("import_notes_from_files", {{"files", files}}));
  EXPECT_EQ(summary["source"], "所选文件");
  // The file with the forged grant is not counted as scanned and appears under `failed` alone.
  EXPECT_EQ(summary["scanned"], 1);
  EXPECT_EQ(summary["imported"], 1);
  EXPECT_EQ(summary["notes"][0]["file_path"], path_of("a (2).md"));
  EXPECT_EQ(summary["failed"], Json::parse(R"([{"path":")" + b.string() + R"(","reason":"文件授权无效或已经使用"}])"));
  EXPECT_EQ(read("a.md"), "taken");
}

}  // namespace
}  // namespace quillora::commands
