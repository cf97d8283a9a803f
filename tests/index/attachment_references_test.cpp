/*
 * Follows an attachment reference from note text to a file on disk: extraction pulls candidate
 * names out of Markdown and HTML, the extension decides the type, and resolution turns a name into
 * the real path of an existing file. The last test joins these steps by asking whether a note
 * refers to a given file.
 */
#include "index/attachment_references.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace quillora::index {
namespace {

namespace fs = std::filesystem;
using Refs = std::set<std::string>;

TEST(AttachmentReferencesTest, ExtractionTable) {
  // A .gif counts in an img tag but not in a Markdown link. Entities are decoded once, so
  // "&amp;lt;" becomes "&lt;". The query and fragment are cut before percent decoding, which is
  // why %3F survives as a real question mark. Escapes that give invalid UTF-8 or a zero byte drop
  // the reference, while a percent sign without hex digits stays as it is.
  const struct {
    const char* text;
    Refs expected;
  } cases[] = {
      {"![x](images/a.png)", {"images/a.png"}},
      {"![x](<my photo.jpg>)", {"my photo.jpg"}},
      {"![x](my photo.jpg)", {"my photo.jpg"}},
      {"![x](Scan.PNG)", {"Scan.PNG"}},
      {"[r](files/report.docx \"Quarterly\")", {"files/report.docx"}},
      {"<img src=\"assets/a%20b.png?v=2\">", {"assets/a b.png"}},
      {"<img src=\"https://x.test/a.png\"><img src='data:image/png;base64,AA'><a src=\"#top\">", {}},
      {"<img src=\"HTTP://Host/a.png\">", {"HTTP://Host/a.png"}},
      {"<img src=\"a&amp;b.png\"><img src=\"100%.png\">", {"a&b.png", "100%.png"}},
      {"<img src=\"%FF.png\"><img src=\"a%00.png\">", {}},
      {"![x](a.gif)", {}},
      {"<img src=\"a.gif\">", {"a.gif"}},
      {"<img title=\"Holiday photo\" src=\"a.png\">", {"Holiday photo", "a.png"}},
      {"![x](<\"\"q.pdf\"\">)", {"q.pdf"}},
      {"![x](a.png) and again ![y](a.png)", {"a.png"}},
      {"<div data-title=\"t\">", {"t"}},
      {"<img src=\"a&amp;lt;b.png\">", {"a&lt;b.png"}},
      {"<img src=\"x%3Fy.png#frag\">", {"x?y.png"}},
      {"nothing here", {}},
  };
  // The expected values are sets, so a file named twice in a note appears once.
  for (const auto& c : cases) EXPECT_EQ(extract_attachment_references(c.text), c.expected) << c.text;
}

TEST(AttachmentReferencesTest, TypeByExtension) {
  const struct {
    const char* path;
    std::optional<AttachmentType> type;
  } cases[] = {
      {"Scan.JPG", AttachmentType::image},   {"dir/photo.Tiff", AttachmentType::image},
      {"a.PDF", AttachmentType::pdf},        {"b.XLSX", AttachmentType::document},
      {"c.gif", std::nullopt},               {"nodot", std::nullopt},
      {".png", std::nullopt},                {"e.tar.pdfx", std::nullopt},
      {"old.doc", std::nullopt},             {"x.png/", std::nullopt},
  };
  // Case is ignored and the whole last extension must match, so .pdfx is not a PDF. A name that is
  // only ".png" has no extension, and "x.png/" has no file name.
  for (const auto& c : cases) EXPECT_EQ(attachment_type_for_path(c.path), c.type) << c.path;
  EXPECT_EQ(attachment_type_text(AttachmentType::document), "document");
}

TEST(AttachmentReferencesTest, ResolutionNeedsAnExistingTypedFile) {
  testing::TempDir dir;
  // Results come back with links resolved, so the expected paths must start from the canonical
  // root, or a temporary folder reached through a link would make them differ.
  const fs::path root = fs::canonical(dir.path());
  // A folder whose name looks like an image, to show that the extension alone is not enough.
  fs::create_directories(root / "notes/assets/x/folder.png");
  std::ofstream(root / "notes/assets/x/y.png") << "png";
  std::ofstream(root / "notes/assets/x/t.txt") << "txt";
  fs::create_symlink(root / "notes/assets/x/y.png", root / "notes/link.png");
  // The note itself is never created; its path only supplies the folder that references start
  // from.
  const fs::path note = root / "notes/n.md";

  EXPECT_EQ(resolve_attachment_reference(note, "assets/x/y.png"), root / "notes/assets/x/y.png");
  EXPECT_EQ(resolve_attachment_reference(note, (root / "notes/assets/x/y.png").string()),
            root / "notes/assets/x/y.png");
  // The result is the link's target, so one file has one path however it is reached.
  EXPECT_EQ(resolve_attachment_reference(note, "link.png"), root / "notes/assets/x/y.png");
  EXPECT_EQ(resolve_attachment_reference(note, "assets/x/folder.png"), std::nullopt);
  EXPECT_EQ(resolve_attachment_reference(note, "assets/x/missing.png"), std::nullopt);
  EXPECT_EQ(resolve_attachment_reference(note, "assets/x/t.txt"), std::nullopt);
  // A relative note path gives no fixed folder to start from, so nothing is resolved.
  EXPECT_EQ(resolve_attachment_reference("n.md", "assets/x/y.png"), std::nullopt);

  // The "./" disappears in resolution, so different spellings of a path match the same file.
  EXPECT_TRUE(note_references_attachment(note, "![a](./assets/x/y.png)", root / "notes/assets/x/y.png"));
  // The file exists and is named in the text, but .txt has no attachment type.
  EXPECT_FALSE(note_references_attachment(note, "![a](assets/x/t.txt)", root / "notes/assets/x/t.txt"));
}

}  // namespace
}  // namespace quillora::index
