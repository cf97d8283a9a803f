/*
 * Checks the bulk export of notes to HTML pages: the page template, the choice of file names, the
 * removal of runnable markup and the grant on the target folder. Tests write notes through the
 * fixture, build a request with args(), call bulk_export_html and read the pages back with
 * slurp(). A bad note lands in the reply's failed list while the rest go on, whereas a spent grant
 * or a wrong number of bodies fails the whole call. inert_html is also tested directly, on single
 * fragments.
 */
#include "export/export_html.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "access/grants.h"
#include "support/file_commands_fixture.h"

namespace quillora::exports {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::value_of;

class ExportHtmlTest : public testing::FileCommandsFixture {
 protected:
  ExportHtmlTest() { fs::create_directories(out); }
  // Each call issues a new grant for the export folder. A grant serves one export, so a test that
  // exports twice must call this again rather than reuse the request.
  Json args(std::vector<std::string> paths) {
    return {{"filePaths", paths}, {"exportDir", out.string()},
            {"targetGrant", path_policy::grant_export_directory(*policy, out).grant}};
  }
  static std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Initialised from the fixture's base, which is built first; the constructor body then creates
  // the folder.
  fs::path out = base / "export";
};

TEST_F(ExportHtmlTest, PagesAreTheFixedTemplateUnderFreeNames) {
  write("A.md", "# Plan\n- item & <b>bold</b>");
  write("sub/A.md", "second");
  write("notes.txt", "not a note");
  write("bad.md", "\xff");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // export looks for free names.
  std::ofstream(out / "A.html") << "kept";

  const Json reply = value_of(call("bulk_export_html", args({path_of("A.md"), path_of("sub/A.md"),
                                                              path_of("notes.txt"), path_of("bad.md"),
                                                              path_of("A.md")})));
  // A.html is taken, so numbering starts at 2. The two different notes called A and the repeated
  // path each get their own page, and the two failures in between use up no number.
  EXPECT_EQ(reply["succeeded"], Json({(out / "A (2).html").string(), (out / "A (3).html").string(),
                                      (out / "A (4).html").string()}));
  EXPECT_EQ(reply["failed"], Json({path_of("notes.txt") + ": 笔记操作只允许 Markdown 文件",
                                   path_of("bad.md") + ": stream did not contain valid UTF-8"}));
  EXPECT_EQ(slurp(out / "A.html"), "kept");
  // Without bodies in the request, the note's Markdown goes into the page as it stands, not
  // rendered.
  EXPECT_EQ(slurp(out / "A (2).html"),
            "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
            "<title>A</title>\n"
            "<style>body{max-width:800px;margin:0 auto;padding:2rem;font-family:-apple-system,BlinkMacSystemFont,"
            "'Segoe UI',Roboto,sans-serif;line-height:1.7;color:#333;background:#fff}pre{background:#f5f5f5;"
            "padding:1rem;overflow-x:auto;border-radius:6px}code{background:#f0f0f0;padding:0.2em 0.4em;"
            "border-radius:3px;font-size:0.9em}table{border-collapse:collapse;width:100%}td,th{border:1px solid "
            "#ddd;padding:8px}blockquote{border-left:4px solid #ddd;margin:0;padding-left:1rem;color:#666}"
            "img{max-width:100%}</style>\n"
            "</head><body># Plan\n- item & <b>bold</b></body></html>");
  EXPECT_NE(slurp(out / "A (3).html").find("<body>second</body>"), std::string::npos);
}

TEST_F(ExportHtmlTest, TitleIsEscapedAndRunnableMarkupRemoved) {
  write("a<b&c.md", "x");
  value_of(call("bulk_export_html", args({path_of("a<b&c.md")})));
  EXPECT_NE(slurp(out / "a<b&c.html").find("<title>a&lt;b&amp;c</title>"), std::string::npos);

  // Tag and attribute names match in any letter case, and an unclosed script drops the rest of the
  // text. Link schemes are compared after decoding: "&#x09;" is a tab inside the word and "&#106"
  // is "j" even without its semicolon. Lookalikes such as <scripts>, a bare "<" and class="on"
  // must come through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a<script>alert(1)</script>b", "ab"},
      {"a<SCRIPT src=x></ScRiPt >b", "ab"},
      {"a<script>never closed", "a"},
      {"<img src=\"p.png\" onerror=\"alert(1)\" alt='x'>", "<img src=\"p.png\" alt='x'>"},
      {"<a href=\"javascript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\" JaVa&#x09;Script:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"&#106avascript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"https://e.example/\" ONCLICK=go()>x</a>", "<a href=\"https://e.example/\">x</a>"},
      {"<img src=x onerror=alert(1)", "<img src=x"},
      {"<scripts>a</scripts> 1 < 2 <3 <!-- c --> <p class=\"on\">", "<scripts>a</scripts> 1 < 2 <3 <!-- c --> <p class=\"on\">"},
      {"<div data-x='a>b' onmouseover=1>", "<div data-x='a>b'>"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(inert_html(in), want) << in;
}

TEST_F(ExportHtmlTest, RenderedBodiesTakeTheNotesPlaceAndStayInert) {
  write("周报.md", "# 周报\n[[计划]]");
  write("b.md", "plain");
  Json request = args({path_of("周报.md"), path_of("b.md")});
  // Bodies pair with filePaths by position. They pass through the same clean-up, so onerror goes
  // while the data URL stays.
  request["bodies"] = {"<h1>周报</h1><p><img src=\"data:image/png;base64,AA==\" onerror=\"x()\"></p>", "<p>plain</p>"};
  EXPECT_EQ(value_of(call("bulk_export_html", request))["failed"], Json::array());
  const std::string page = slurp(out / "周报.html");
  EXPECT_NE(page.find("<title>周报</title>"), std::string::npos);
  EXPECT_NE(page.find("<body><h1>周报</h1><p><img src=\"data:image/png;base64,AA==\"></p></body>"), std::string::npos);
  EXPECT_NE(slurp(out / "b.html").find("<body><p>plain</p></body>"), std::string::npos);

  Json uneven = args({path_of("b.md")});
  // No bodies for one path is a mismatch, unlike leaving the key out, which exports the Markdown.
  uneven["bodies"] = Json::array();
  EXPECT_EQ(error_of(call("bulk_export_html", uneven)), "bodies 与 filePaths 的数量不一致");
  // b.html exists from the first export, so a page written in spite of the error would have taken
  // this name.
  EXPECT_FALSE(fs::exists(out / "b (2).html"));
}

TEST_F(ExportHtmlTest, TheFolderNeedsItsOneUseGrantAndFailedWritesLeaveNothing) {
  write("plan.md", "x");
  Json request = args({path_of("plan.md")});
  EXPECT_EQ(value_of(call("bulk_export_html", request))["succeeded"].size(), 1u);
  // The same request carries the same grant, which the first call used up.
  EXPECT_EQ(error_of(call("bulk_export_html", request)), "文件授权无效或已经使用");
  EXPECT_EQ(value_of(call("bulk_export_html", args({})))["succeeded"], Json::array());
  EXPECT_FALSE(fs::exists(out / "plan (2).html"));

  // Root ignores the permission bits, so the write below would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_exec);
  const Json r = value_of(call("bulk_export_html", args({path_of("plan.md")})));
  // Write permission returns before the checks, since entries of a read-only folder can't be
  // removed.
  fs::permissions(out, fs::perms::owner_all);
  EXPECT_EQ(r["failed"], Json({path_of("plan.md") + ": Permission denied (os error 13)"}));
}

}  // namespace
}  // namespace quillora::exports
