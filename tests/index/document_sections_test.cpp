/*
 * Checks how a document's markdown is cut into numbered, labelled sections, how sections travel
 * through JSON, and how the display name of an attachment is found in the note that refers to it.
 * The splitting cases form one table, compared as text through describe(), while the other tests
 * compare results directly. Just the display name test needs files on disk, in a temporary folder.
 */
#include "index/document_sections.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace quillora::document_index {
namespace {

namespace fs = std::filesystem;
using S = std::vector<Section>;

// Flattens sections to one string so that a mismatch prints readable text: {1, "L", "a\n"} becomes
// "1[L]a\n;". An empty list gives an empty string.
std::string describe(const S& sections) {
  std::string out;
  for (const auto& s : sections) out += std::to_string(s.number) + "[" + s.label + "]" + s.text + ";";
  return out;
}

// Slides keep the number of their marker, while sheets are counted from 1. Text ahead of the first
// marker goes to section 0 with no label, and a slide with blank text is dropped without
// renumbering the others. A number of 4294967296 no longer fits 32 bits, so its line is content:
// the raw comment leaves an empty line, the escaped one is decoded and stays visible.
TEST(DocumentSectionsTest, SplittingTable) {
  const struct {
    const char* name;
    std::string markdown;
    const char* format;
    S expected;
  } cases[] = {
      {"empty", "", "pptx", {}},
      {"blank lines only", "\n  \n\r\n", "xlsx", {}},
      {"docx heading and body", "# Title\nBody line\n", "docx", {{0, "", "Title\nBody line\n"}}},
      {"pptx comment markers", "<!-- Slide number: 1 -->\nFirst\n&lt;!-- Slide number: 2 --&gt;\r\nSecond\n", "pptx",
       {{1, "第 1 张幻灯片", "First\n"}, {2, "第 2 张幻灯片", "Second\n"}}},
      {"pptx heading marker", "## 第 7 张幻灯片\nSeven", "pptx", {{7, "第 7 张幻灯片", "Seven\n"}}},
      {"heading marker in xlsx is a sheet", "## 第 7 张幻灯片\nSeven", "xlsx",
       {{1, "工作表：第 7 张幻灯片", "第 7 张幻灯片\nSeven\n"}}},
      {"empty slide dropped, numbers kept", "<!-- Slide number: 3 -->\n\u3000\n<!-- Slide number: 5 -->\nFive", "pptx",
       {{5, "第 5 张幻灯片", "Five\n"}}},
      {"text ahead of the first slide", "Intro\n<!-- Slide number: 1 -->\nOne", "pptx",
       {{0, "", "Intro\n"}, {1, "第 1 张幻灯片", "One\n"}}},
      {"too large raw marker is content", "<!-- Slide number: 4294967296 -->\nx", "pptx", {{0, "", "\nx\n"}}},
      {"too large escaped marker is content", "&lt;!-- Slide number: 4294967296 --&gt;", "pptx",
       {{0, "", "<!-- Slide number: 4294967296 -->\n"}}},
      {"largest slide number", "<!-- Slide number: 4294967295 -->\nx", "pptx",
       {{4294967295u, "第 4294967295 张幻灯片", "x\n"}}},
      {"sheets", "## Sheet1\n<tr><td>1</td><td>2</td></tr>\n## Sheet2\n", "xlsx",
       {{1, "工作表：Sheet1", "Sheet1\n1 | 2 |\n"}, {2, "工作表：Sheet2", "Sheet2\n"}}},
      {"not sheet headings", "##Name\n### Name\n", "xlsx", {{0, "", "Name\nName\n"}}},
      {"notes line in a presentation", "<!-- Slide number: 1 -->\nNotes:\nNotes: more\nnotes:", "pptx",
       {{1, "第 1 张幻灯片", "讲者备注：\nNotes: more\nnotes:\n"}}},
      {"notes line elsewhere", "Notes:", "docx", {{0, "", "Notes:\n"}}},
      {"links images and breaks", "See [the doc](<a b.docx>) ![pic](x.png)<IMG SRC=\"y.png\">one<br>two", "docx",
       {{0, "", "See the doc one\ntwo\n"}}},
      {"entities once each", "&amp;lt; &quot;q&quot; &lt;b&gt;", "docx", {{0, "", "&lt; \"q\" <b>\n"}}},
      {"number signs after spaces stay", "  # kept", "docx", {{0, "", "# kept\n"}}},
      {"blank lines inside a section", "a\n\nb", "docx", {{0, "", "a\n\nb\n"}}},
      {"format compared exactly", "<!-- Slide number: 1 -->\nx", "PPTX", {{0, "", "\nx\n"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(split_sections(c.markdown, c.format)), describe(c.expected)) << c.name;
}

TEST(DocumentSectionsTest, JsonFormRoundTripsAndRefusesMisfits) {
  const S sections{{1, "第 1 张幻灯片", "a\n"}, {0, "", "\"q\"\n"}};
  const std::string text = sections_to_json(sections);
  // The exact text pins the order of the keys and keeps non-ASCII characters unescaped.
  EXPECT_EQ(text, R"([{"number":1,"label":"第 1 张幻灯片","text":"a\n"},{"number":0,"label":"","text":"\"q\"\n"}])");
  EXPECT_EQ(sections_from_json(text), sections);
  // Keys are matched by name, so another order and an unknown key are accepted.
  EXPECT_EQ(sections_from_json(R"([{"text":"t","label":"l","number":2,"extra":1}])"), (S{{2, "l", "t"}}));
  // One misfit refuses the whole input with nullopt, not an exception: a number past 32 bits, a
  // missing text, a number given as a string, an object in place of the array, an element that is
  // no object, and broken JSON.
  for (const char* bad : {R"([{"number":4294967296,"label":"","text":""}])", R"([{"number":1,"label":""}])",
                          R"([{"number":"1","label":"","text":""}])", R"({"number":1})", "[1]", "not json"})
    EXPECT_EQ(sections_from_json(bad), std::nullopt) << bad;
}

TEST(DocumentSectionsTest, DisplayNameFromTheReferringElement) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "assets");
  std::ofstream(root / "assets/r.docx") << "d";
  std::ofstream(root / "assets/other.docx") << "d";
  // The note is never written to disk: its text is passed in, and its path gives the folder that
  // data-src is relative to.
  const fs::path note = root / "n.md";
  const fs::path resource = root / "assets/r.docx";

  // The first element names another file and the second has the right file but no name. The search
  // has to go on to the third, which matches despite its upper case and the leading "./".
  const std::string content =
      "<div data-quillora-attachment data-src=\"assets/other.docx\" data-name=\"Other\"></div>\n"
      "<div data-quillora-attachment data-src=\"assets/r.docx\"></div>\n"
      "<DIV DATA-QUILLORA-ATTACHMENT data-src=\"./assets/r.docx\" data-name=\"Q&amp;A &quot;1&quot;\"></DIV>\n";
  EXPECT_EQ(attachment_display_name(content, note, resource), "Q&A \"1\"");
  // An image link carries no data-name, so the file name is the answer.
  EXPECT_EQ(attachment_display_name("![x](assets/r.docx)", note, resource), "r.docx");
}

}  // namespace
}  // namespace quillora::document_index
