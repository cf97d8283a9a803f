/*
 * Checks how paths given to an import become paths under a destination root, and how export folder
 * names and error messages are worded. The path functions return a result holding either a value
 * or an error string, so the cases compare both sides. Just the target-path test touches the disk;
 * the others work on strings alone.
 */
#include "export/import_paths.h"

#include <gtest/gtest.h>

#include <fstream>

#include "export/publish_bundle.h"
#include "support/temp_dir.h"

namespace quillora::exports {
namespace {

namespace fs = std::filesystem;

// Segments lose spaces and dots at both ends, so "  . hidden . " gives "hidden", while one made of
// three dots becomes "attachment". A colon in a later segment turns into "_", but "C:" at the
// start is refused as a drive prefix.
TEST(ImportPathsTest, NormalizeReadsBothSeparatorsAndRefusesPrefixes) {
  const std::vector<std::pair<std::string, std::string>> ok{
      {"notes/./a:b.md", "notes/a_b.md"}, {"a//b.md", "a/b.md"},         {"a\\b.md", "a/b.md"},
      {"./notes/x.md", "notes/x.md"},     {"a/.../b.md", "a/attachment/b.md"},
      {"  . hidden . /x.md", "hidden/x.md"}, {"a/C:x.md", "a/C_x.md"},   {"a/", "a"}};
  for (const auto& [in, out] : ok) {
    const auto r = normalize_import_rel_path(in);
    ASSERT_TRUE(r) << in << ": " << r.error();
    EXPECT_EQ(r->string(), out) << in;
  }
  // "notes/../x.md" would stay inside the root, yet it is refused: ".." is an error and is not
  // resolved.
  for (const char* unsafe : {"a/../b.md", "a\\..\\b.md", "..", "/x.md", "\\x.md", "C:x.md", "c:\\x.md",
                             "//server/share/x.md", "\\\\?\\C:\\x.md", "notes/../x.md"})
    EXPECT_EQ(normalize_import_rel_path(unsafe).error(), "导入路径不安全") << unsafe;
  for (const char* empty : {"", ".", "./", "/./"})
    EXPECT_EQ(normalize_import_rel_path(empty).error(), std::string(*empty == '/' ? "导入路径不安全" : "导入路径为空"))
        << empty;
}

TEST(ImportPathsTest, FileTypes) {
  for (const char* note : {"report.MD", "a.Markdown", "page.HTM", "x/y.txt", "a\\b.html"})
    EXPECT_TRUE(is_note_file_extension(note)) << note;
  // A leading dot belongs to the name, so ".md" has no extension.
  for (const char* other : {"a.md.bak", ".md", "md", "x.mdx"}) EXPECT_FALSE(is_note_file_extension(other)) << other;
  for (const char* att : {"photo.JPEG", "clip.webm", "d/data.json", "a.pptx"})
    EXPECT_TRUE(is_importable_attachment(att)) << att;
  for (const char* other : {"run.exe", "x.js", "notes.txt", "data.zip", "noext", ".png"})
    EXPECT_FALSE(is_importable_attachment(other)) << other;
}

TEST(ImportPathsTest, TargetTakesTheNextFreeNumber) {
  testing::TempDir dir;
  fs::create_directories(dir / "folder");
  EXPECT_EQ(*import_target_path(dir.path(), "folder/Note.txt"), dir / "folder" / "Note.md");
  // The temporary stream closes at the end of this statement, so the file exists before the next
  // call looks for a free name. Numbering starts at 2.
  std::ofstream(dir / "folder" / "Note.md") << "x";
  EXPECT_EQ(*import_target_path(dir.path(), "folder\\Note.txt"), dir / "folder" / "Note (2).md");
  std::ofstream(dir / "folder" / "Note (2).md") << "x";
  EXPECT_EQ(*import_target_path(dir.path(), "folder/Note.txt"), dir / "folder" / "Note (3).md");
  EXPECT_EQ(*import_target_path(dir.path(), "a.b.html"), dir / "a.b.md");
  EXPECT_EQ(*import_target_path(dir.path(), "Readme"), dir / "Readme.md");
  EXPECT_EQ(import_target_path(dir.path(), ".").error(), "导入路径为空");
  EXPECT_EQ(import_target_path(dir.path(), "").error(), "导入路径为空");
}

TEST(ImportPathsTest, ExportFolderStems) {
  // Replaced characters become spaces without collapsing: the colon plus the space after it leave
  // two, while the "?" at the end is trimmed away. A title with nothing left falls back to "note",
  // and long ones are cut to 40 characters.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"周报: 2024/05?", "周报  2024 05"}, {"...", "note"}, {"", "note"}, {"a.b.", "a.b"},
      {std::string(60, 'x'), std::string(40, 'x')}, {"  -x_ ", "-x_"}};
  for (const auto& [title, stem] : cases) EXPECT_EQ(export_folder_stem(title), stem) << title;
}

TEST(ImportPathsTest, MessageBuilders) {
  const std::error_code ec(ENOSPC, std::generic_category());
  EXPECT_EQ(attachment_save_error(ec), "保存附件失败: No space left on device");
  EXPECT_EQ(attachment_write_error(ec), "写入附件失败: No space left on device");
  EXPECT_EQ(zip_verify_error("bad crc"), "ZIP 文件校验失败：bad crc");
}

}  // namespace
}  // namespace quillora::exports
