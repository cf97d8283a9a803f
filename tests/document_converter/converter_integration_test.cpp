// The converter program run as a child process on documents built here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/hash.h"
#include "core/json.h"
#include "support/document_fixtures.h"
#include "support/temp_dir.h"

// POSIX leaves it to the program to declare this variable; the child gets the test's own
// environment through it.
extern char** environ;

namespace quillora::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Without QUILLORA_BINARY_DIR the path is relative to the working directory, so the tests then
// have to start from the build root.
fs::path converter_program() {
  const char* dir = std::getenv("QUILLORA_BINARY_DIR");
  return fs::path(dir == nullptr ? "." : dir) / "bin/document-converter/x86_64/QuilloraDocumentConverter";
}

// Gives the child's exit code, or -1 when it could not be started, could not be waited for, or did
// not exit normally. Real exit codes are never negative, so a crash cannot pass for an expected
// code.
int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = converter_program().string();
  argv.push_back(program.data());
  // argv needs writable char pointers, so the arguments are copied. The copy must stay alive and
  // unchanged until the spawn, because argv points into its strings.
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH and returns an error number directly, with 0 for success.
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads in binary mode so that pictures and source documents compare byte for byte. A file that
// cannot be opened yields an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

struct Outcome {
  int exit_code = -1;
  Json result;
  fs::path images;
};

// Runs the converter on a file already placed in dir. The result and the images land in the same
// directory, so a test needs a fresh TempDir for each run it wants to judge alone.
Outcome convert(const TempDir& dir, const std::string& input_name) {
  Outcome run;
  run.images = dir / "images";
  run.exit_code = run_program({"--input", (dir / input_name).string(), "--output", (dir / "result.json").string(),
                               "--assets", run.images.string()});
  // If the program wrote no result, the Json keeps its default value and the exit code is what
  // tells the story.
  if (fs::exists(dir / "result.json")) run.result = Json::parse(read_file(dir / "result.json"));
  return run;
}

// Blank lines are kept, but a final newline adds no extra empty line: "Before\nBoxed\n" gives two
// entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The prefix has to match from the first character, spaces included, so "## " finds slide and
// sheet headings but not "### Intro".
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines_of(text))
    if (line.starts_with(prefix)) found.push_back(line);
  return found;
}

// Every "<" in the Markdown opens a link destination written as "](<".
void expect_no_raw_html(const std::string& markdown) {
  // The at >= 2 test comes first because at is unsigned and at - 2 would wrap around near the
  // start. In "[Example](<https" the "<" is at 10 and "](" at 8, so it passes.
  for (std::size_t at = markdown.find('<'); at != std::string::npos; at = markdown.find('<', at + 1))
    EXPECT_TRUE(at >= 2 && markdown.compare(at - 2, 2, "](") == 0) << "raw '<' at " << at << " in:\n" << markdown;
}

// Shared checks for a conversion that worked. The version values are literals, repeated in the
// refusal test, so both places change together with the converter.
void expect_success(const Outcome& run) {
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.result["engineVersion"], "0.1.8");
  EXPECT_EQ(run.result["protocolVersion"], 1);
  EXPECT_TRUE(run.result["error"].is_null()) << run.result["error"];
}

// Text goes into the XML as it is, so callers must escape it themselves, as in "&lt;script&gt;".
// The preserve attribute keeps outer spaces, which " and " between two links depends on.
std::string run_text(const std::string& text) { return "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>"; }
std::string paragraph(const std::string& text, const std::string& props = {}) {
  return "<w:p>" + (props.empty() ? "" : "<w:pPr>" + props + "</w:pPr>") + run_text(text) + "</w:p>";
}
// num_id picks an entry of the numbering part: in the DOCX test 1 leads to the bullet definition
// and 2 to the decimal one. The level is fixed at 0.
std::string list_item(const std::string& text, int num_id) {
  return paragraph(text, "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"" + std::to_string(num_id) + "\"/></w:numPr>");
}
std::string cell(const std::string& text) { return "<w:tc>" + paragraph(text) + "</w:tc>"; }

TEST(DocumentConverterProgram, DocxBecomesEscapedMarkdownWithListsTablesLinksAndImages) {
  TempDir dir;
  const std::string png = tiny_png("docx picture");
  const std::string styles =
      "<w:styles xmlns:w=\"w\"><w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/>"
      "</w:style></w:styles>";
  // The abstract ids 10 and 20 differ from the num ids 1 and 2 on purpose of the lookup: an item
  // reaches its format only by going from numId to abstractNumId and then to the level.
  const std::string numbering =
      "<w:numbering xmlns:w=\"w\">"
      "<w:abstractNum w:abstractNumId=\"10\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/></w:lvl></w:abstractNum>"
      "<w:abstractNum w:abstractNumId=\"20\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"decimal\"/></w:lvl></w:abstractNum>"
      "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"10\"/></w:num>"
      "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"20\"/></w:num></w:numbering>";
  // The last paragraph holds its text box twice, once under Choice and once under Fallback, as
  // alternatives for the same content. "Boxed" must therefore come out a single time.
  const std::string body =
      paragraph("Quarterly report", "<w:pStyle w:val=\"Heading1\"/>") +
      paragraph("&lt;script&gt;alert(1)&lt;/script&gt; &amp; more") + paragraph("# not a heading") +
      list_item("one", 1) + list_item("two", 1) + list_item("first", 2) + list_item("second", 2) + "<w:tbl><w:tr>" +
      cell("a") + cell("b|c") + "</w:tr><w:tr>" + cell("1") + cell("2") + "</w:tr></w:tbl>" +
      "<w:p><w:hyperlink r:id=\"rIdLink\">" + run_text("Example") + "</w:hyperlink>" + run_text(" and ") +
      "<w:hyperlink r:id=\"rIdScript\">" + run_text("bad") + "</w:hyperlink></w:p>" +
      "<w:p><w:r><w:drawing><wp:inline xmlns:wp=\"wp\"><wp:docPr id=\"1\" name=\"Picture 1\" descr=\"Logo\"/>"
      "<a:graphic><a:graphicData><pic:pic xmlns:pic=\"pic\"><pic:blipFill><a:blip r:embed=\"rIdImg\"/>"
      "</pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>"
      "<w:r><w:drawing><a:blip r:embed=\"rIdEmf\"/></w:drawing></w:r></w:p>"
      "<w:p>" +
      run_text("Before") +
      "<w:r><mc:AlternateContent xmlns:mc=\"mc\"><mc:Choice><w:drawing><wps:txbx xmlns:wps=\"wps\">"
      "<w:txbxContent>" +
      paragraph("Boxed") +
      "</w:txbxContent></wps:txbx></w:drawing></mc:Choice><mc:Fallback><w:pict>"
      "<v:textbox xmlns:v=\"v\"><w:txbxContent>" +
      paragraph("Boxed") +
      "</w:txbxContent></v:textbox></w:pict>"
      "</mc:Fallback></mc:AlternateContent></w:r></w:p>";
  const std::string rels =
      "<Relationship Id=\"rIdLink\" Type=\"x/hyperlink\" Target=\"https://example.com/a?b=1&amp;c=&lt;d&gt;\" "
      "TargetMode=\"External\"/>"
      "<Relationship Id=\"rIdScript\" Type=\"x/hyperlink\" Target=\"javascript:alert(1)\" TargetMode=\"External\"/>"
      "<Relationship Id=\"rIdImg\" Type=\"x/image\" Target=\"media/image1.png\"/>"
      "<Relationship Id=\"rIdEmf\" Type=\"x/image\" Target=\"media/image2.emf\"/>";
  write_zip(dir / "report.docx", docx_package(body, rels,
                                              {{"word/styles.xml", styles},
                                               {"word/numbering.xml", numbering},
                                               {"word/media/image1.png", png},
                                               {"word/media/image2.emf", "not a picture we keep"}}));

  // Taken before the run, so the comparison afterwards shows that converting leaves the input file
  // untouched.
  const std::string source = read_file(dir / "report.docx");
  Outcome run = convert(dir, "report.docx");
  expect_success(run);
  EXPECT_EQ(read_file(dir / "report.docx"), source);
  const std::string markdown = run.result["markdown"];
  // An exact match also pins the spacing: list items follow each other without blank lines even
  // where bullets turn into numbers, and the EMF picture leaves no trace in the text.
  EXPECT_EQ(markdown,
            "# Quarterly report\n\n"
            "&lt;script&gt;alert(1)&lt;/script&gt; &amp; more\n\n"
            "\\# not a heading\n\n"
            "- one\n- two\n1. first\n2. second\n\n"
            "| a | b\\|c |\n| --- | --- |\n| 1 | 2 |\n\n"
            "[Example](<https://example.com/a?b=1&c=%3Cd%3E>) and bad\n\n"
            "![Logo](quillora-document-asset/image-1.png)\n\n"
            "Before\nBoxed\n");
  expect_no_raw_html(markdown);

  // Only the PNG counts as an asset. The assert guards the index below it.
  ASSERT_EQ(run.result["assets"].size(), 1u);
  const Json& asset = run.result["assets"][0];
  EXPECT_EQ(asset["name"], "image-1.png");
  EXPECT_EQ(asset["size"], png.size());
  EXPECT_EQ(asset["sha256"], hash::sha256_hex(png));
  EXPECT_EQ(read_file(run.images / "image-1.png"), png);
  // Searching the dumped JSON finds the file name without tying the test to the layout of a
  // warning.
  EXPECT_THAT(run.result["warnings"].dump(), HasSubstr("image2.emf"));
}

TEST(DocumentConverterProgram, PicturesPastTheCountCapAreSkippedWithAWarning) {
  TempDir dir;
  std::string body, rels;
  std::vector<ZipEntry> media;
  // 1001 pictures, one more than the 1000 that are kept. The number at the end of the data makes
  // every file's content different.
  for (int i = 1; i <= 1001; ++i) {
    std::string n = std::to_string(i);
    body += "<w:p><w:r><w:drawing><a:blip r:embed=\"rId" + n + "\"/></w:drawing></w:r></w:p>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"x/image\" Target=\"media/p" + n + ".gif\"/>";
    media.push_back({"word/media/p" + n + ".gif", "GIF89a" + n});
  }
  write_zip(dir / "album.docx", docx_package(body, rels, std::move(media)));

  Outcome run = convert(dir, "album.docx");
  expect_success(run);
  // Must stop here on a mismatch, since index 999 is read next. Assets are numbered from 1, so
  // that entry is image-1000.gif.
  ASSERT_EQ(run.result["assets"].size(), 1000u);
  EXPECT_EQ(run.result["assets"][999]["name"], "image-1000.gif");
  EXPECT_THAT(run.result["warnings"].dump(), HasSubstr("p1001.gif"));
  const std::string markdown = run.result["markdown"];
  EXPECT_THAT(markdown, HasSubstr("(quillora-document-asset/image-1000.gif)"));
  EXPECT_THAT(markdown, ::testing::Not(HasSubstr("image-1001")));
}

// An empty placeholder leaves out the p:ph element, which gives an ordinary text box; "title"
// marks the shape as the slide's title. The text must already be escaped for XML.
std::string text_shape(const std::string& text, const std::string& placeholder = {}) {
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"s\"/><p:cNvSpPr/><p:nvPr>" +
         (placeholder.empty() ? "" : "<p:ph type=\"" + placeholder + "\"/>") +
         "</p:nvPr></p:nvSpPr><p:txBody><a:p><a:r><a:t>" + text + "</a:t></a:r></a:p></p:txBody></p:sp>";
}

TEST(DocumentConverterProgram, PptxSlidesGetNumberedMarkersTitlesAndNotes) {
  TempDir dir;
  const std::string picture =
      "<p:pic><p:nvPicPr><p:cNvPr id=\"4\" name=\"Chart\"/></p:nvPicPr><p:blipFill><a:blip r:embed=\"rIdPic\"/>"
      "</p:blipFill></p:pic>";
  const std::string table =
      "<p:graphicFrame><a:graphic><a:graphicData><a:tbl><a:tr><a:tc><a:txBody><a:p><a:r><a:t>k</a:t></a:r></a:p>"
      "</a:txBody></a:tc><a:tc><a:txBody><a:p><a:r><a:t>v</a:t></a:r></a:p></a:txBody></a:tc></a:tr></a:tbl>"
      "</a:graphicData></a:graphic></p:graphicFrame>";
  // Slide 1 has a title, text, a picture and notes. Slide 2 holds only text that imitates the
  // converter's own output: a slide heading, a slide number comment and a notes line. Slide 3 has
  // just a table, so it gets its marker without any title.
  std::vector<SlideFixture> slides{
      {text_shape("Intro", "title") + text_shape("Hello &lt;world&gt;") + picture, "Speak slowly",
       "<Relationship Id=\"rIdPic\" Type=\"x/image\" Target=\"../media/pic.png\"/>"},
      {text_shape("## 第 9 张幻灯片") + text_shape("&lt;!-- Slide number: 7 --&gt;") + text_shape("Notes:"), "", ""},
      {table, "", ""},
  };
  write_zip(dir / "deck.pptx", pptx_package(slides, {{"ppt/media/pic.png", tiny_png("slide")}}));

  Outcome run = convert(dir, "deck.pptx");
  expect_success(run);
  const std::string markdown = run.result["markdown"];
  // Exactly three headings at this level, so the "## 第 9 张幻灯片" typed on slide 2 must not start a
  // line unescaped.
  EXPECT_THAT(lines_starting(markdown, "## "), ElementsAre("## 第 1 张幻灯片", "## 第 2 张幻灯片", "## 第 3 张幻灯片"));
  for (const std::string& line : lines_of(markdown)) {
    // Escaping the angle bracket alone is not enough: the imitated comment may not stand at the
    // start of a line even in its "&lt;!--" form.
    if (line.find("Slide number") != std::string::npos) {
      EXPECT_FALSE(line.starts_with("&lt;!--")) << line;
    }
  }
  // Fixes the order within a slide: marker, title one heading level lower, text, picture, and the
  // notes last, before the next marker.
  EXPECT_THAT(markdown, HasSubstr("## 第 1 张幻灯片\n\n### Intro\n\nHello &lt;world&gt;\n\n"
                                  "![Chart](quillora-document-asset/image-1.png)\n\nNotes:\n\nSpeak slowly\n\n"
                                  "## 第 2 张幻灯片\n"));
  EXPECT_THAT(markdown, HasSubstr("| k | v |\n| --- | --- |"));
  // Only the notes of slide 1 produce a notes line; slide 2's own text "Notes:" stays content.
  EXPECT_THAT(lines_starting(markdown, "Notes"), ElementsAre("Notes:", "Notes\\:"));
  expect_no_raw_html(markdown);
  EXPECT_EQ(run.result["assets"].size(), 1u);
}

// index counts from 0 in the string list handed to xlsx_package, so 2 means "## fake sheet" there.
std::string shared_cell(const std::string& ref, int index) {
  return "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(index) + "</v></c>";
}

TEST(DocumentConverterProgram, XlsxSheetsEachGetOneHeadingAndOneTable) {
  TempDir dir;
  // Row 2 skips C2 and reaches D2 while row 1 ends at B1, which makes the two rows differ in width
  // and leaves a gap.
  std::vector<SheetFixture> sheets{
      {"Sheet1", "<row r=\"1\">" + shared_cell("A1", 0) + shared_cell("B1", 1) +
                     "</row>"
                     "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>&lt;b&gt;x&lt;/b&gt;</t></is></c>"
                     "<c r=\"B2\"><v>42</v></c><c r=\"D2\" t=\"b\"><v>1</v></c></row>"},
      {"数据", "<row r=\"1\">" + shared_cell("A1", 2) + shared_cell("B1", 3) + "</row>"},
      {"Empty", ""},
  };
  write_zip(dir / "book.xlsx", xlsx_package(sheets, {"名称", "值", "## fake sheet", "a|b"}));

  Outcome run = convert(dir, "book.xlsx");
  expect_success(run);
  const std::string markdown = run.result["markdown"];
  EXPECT_THAT(lines_starting(markdown, "## "), ElementsAre("## Sheet1", "## 数据", "## Empty"));
  // The widest row sets the table to four columns, A to D, so the header is padded with two blank
  // cells and C2 stays empty. The boolean 1 reads TRUE. A sheet with a single row still gets a
  // divider, and one without rows gets only its heading.
  EXPECT_EQ(markdown,
            "## Sheet1\n\n"
            "| 名称 | 值 |  |  |\n| --- | --- | --- | --- |\n| &lt;b&gt;x&lt;/b&gt; | 42 |  | TRUE |\n\n"
            "## 数据\n\n| \\## fake sheet | a\\|b |\n| --- | --- |\n\n"
            "## Empty\n");
}

TEST(DocumentConverterProgram, PdfTextComesOutPageByPage) {
  TempDir dir;
  write_file(dir / "paper.pdf", minimal_pdf({"Hello PDF world", "Second page <here>"}));

  Outcome run = convert(dir, "paper.pdf");
  expect_success(run);
  const std::string markdown = run.result["markdown"];
  // Substring checks only, so the spacing and line breaks around PDF text are left open; the
  // position check below settles the page order.
  EXPECT_THAT(markdown, HasSubstr("Hello PDF world"));
  EXPECT_THAT(markdown, HasSubstr("Second page &lt;here&gt;"));
  EXPECT_LT(markdown.find("Hello PDF world"), markdown.find("Second page"));
}

// One input that the converter must turn down. reason only has to occur somewhere in the reported
// error, so the rest of the wording may vary.
struct RefusalCase {
  const char* label;
  const char* file_name;
  std::function<void(const fs::path&)> make;  // writes the input (nothing for a missing file)
  const char* reason;
};

TEST(DocumentConverterProgram, RefusalsAreReportedInResultJsonAndLeaveNoImages) {
  // 8 << 20 is 8,388,608 spaces, which compress to a tiny fraction of that size and so trip the
  // ratio check.
  const std::string bomb_xml =
      "<w:document xmlns:w=\"w\"><w:body>" + std::string(8u << 20, ' ') + "</w:body></w:document>";
  const std::vector<RefusalCase> cases{
      {"not a zip", "a.docx", [](const fs::path& p) { write_file(p, "just some text, no archive"); },
       "不是有效的 Office 文件"},
      {"zip bomb", "a.docx",
       [&](const fs::path& p) {
         auto entries = docx_package("");
         // Index 2 has to be the main document part in the order docx_package returns; the DTD
         // case relies on the same position.
         entries[2].data = bomb_xml;
         write_zip(p, entries);
       },
       "压缩比异常"},
      {"dtd", "a.docx",
       [](const fs::path& p) {
         auto entries = docx_package(paragraph("&x;"));
         // Swaps everything before the root element for a prolog that declares x. The entity in
         // the text is thus defined, and the refusal comes from the DTD itself.
         entries[2].data = "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY x \"boom\">]>" +
                           entries[2].data.substr(entries[2].data.find("<w:document"));
         write_zip(p, entries);
       },
       "DTD"},
      {"unknown entity", "a.docx", [](const fs::path& p) { write_zip(p, docx_package(paragraph("&nbsp;"))); },
       "未知的 XML 实体"},
      {"missing main part", "a.xlsx",
       [](const fs::path& p) {
         write_zip(p, {{"xl/other.xml", "<x/>"}});
       },
       "缺少必需的部分"},
      {"missing file", "absent.docx", [](const fs::path&) {}, "找不到要转换的文档"},
      {"unsupported extension", "a.doc", [](const fs::path& p) { write_file(p, "doc"); }, "不支持的文件格式"},
      {"broken pdf", "a.pdf", [](const fs::path& p) { write_file(p, "%PDF-1.4 nothing else"); }, "PDF"},
      {"empty document", "a.docx", [](const fs::path& p) { write_zip(p, docx_package("<w:p/>")); },
       "没有可转换的文字内容"},
      {"failure after an image", "a.pptx",
       [](const fs::path& p) {
         // Slide 1 carries a valid picture and slide 2 is broken below, so the conversion fails
         // with an image already in play. The closing check on the images directory then shows
         // that nothing stays behind.
         auto entries = pptx_package({{"<p:pic><p:blipFill><a:blip r:embed=\"rIdPic\"/></p:blipFill></p:pic>", "",
                                       "<Relationship Id=\"rIdPic\" Type=\"x/image\" Target=\"../media/pic.png\"/>"},
                                      {text_shape("x"), "", ""}},
                                     {{"ppt/media/pic.png", tiny_png()}});
         for (auto& e : entries)
           if (e.name == "ppt/slides/slide2.xml") e.data = "<!DOCTYPE p:sld><p:sld/>";
         write_zip(p, entries);
       },
       "DTD"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new directory for each case keeps an earlier result.json or image from being taken for
    // this one's.
    TempDir dir;
    c.make(dir / c.file_name);
    Outcome run = convert(dir, c.file_name);
    // A refused document still ends with exit code 0; the failure is told only through the error
    // field. Because this is an assert, the first wrong code also ends the remaining cases.
    ASSERT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.result["engineVersion"], "0.1.8");
    EXPECT_EQ(run.result["protocolVersion"], 1);
    // The type is checked first because get<std::string> throws on a null error.
    ASSERT_TRUE(run.result["error"].is_string());
    EXPECT_THAT(run.result["error"].get<std::string>(), HasSubstr(c.reason));
    EXPECT_EQ(run.result["markdown"], "");
    EXPECT_EQ(run.result["assets"], Json::array());
    // Both outcomes are fine: the directory was never made, or it exists with nothing in it.
    EXPECT_TRUE(!fs::exists(run.images) || fs::is_empty(run.images));
  }
}

TEST(DocumentConverterProgram, CommandLineWithoutOutputFailsAndIncompleteOneReportsInResult) {
  TempDir dir;
  // With no --output there is nowhere to write a result, so the exit code 2 is the only signal.
  EXPECT_EQ(run_program({"--input", (dir / "a.docx").string()}), 2);

  // Now --assets is the missing argument, and the error can go into result.json with exit code 0.
  // a.docx is never created, yet the message is about the arguments, so these are checked before
  // the input is looked for.
  EXPECT_EQ(run_program({"--input", (dir / "a.docx").string(), "--output", (dir / "result.json").string()}), 0);
  Json result = Json::parse(read_file(dir / "result.json"));
  EXPECT_EQ(result["error"], "转换命令参数无效");
}

}  // namespace
}  // namespace quillora::testing
