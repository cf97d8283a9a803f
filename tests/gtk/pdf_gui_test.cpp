// The PDF export on the real offscreen web view under Xvfb, checked with
// poppler's tools: page count and size, the text in Latin and CJK, the
// export font embedded, and a note that reaches for the network reaching no
// listener.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "export/pdf_export.h"
#include "core/base64.h"
#include "core/error.h"
#include "gtk/desktop_shell.h"
#include "gtk/pdf_view.h"
#include "bridge/app_state.h"
#include "support/command_output.h"
#include "support/http_peer.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using quillora::testing::command_output;

using namespace quillora;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using exports::pdf::PdfPaper;
using exports::pdf::PdfRenderRequest;

// The cover is a fixed 120px box that cuts off overflow, so a long title can really fail to fit.
// Its text is 60px times --cover-text-scale, or the full 60px while that property is unset.
const char* kCss =
    "@font-face{font-family:\"Quil PDF Sans\";src:url(__QUILLORA_PDF_FONT_DATA_URL__) format(\"woff2\")}"
    "body{font-family:\"Quil PDF Sans\";font-size:11pt;margin:0}"
    ".page{break-before:page}"
    ".publication-cover{height:120px;overflow:hidden}"
    ".cover-text{font-size:calc(60px * var(--cover-text-scale, 1))}";

// The value of one "Name:   value" line of pdfinfo.
std::string info_field(const std::string& info, const std::string& name) {
  // Takes the first match anywhere in the output, skips the colon and padding, and stops before
  // the line end: "Pages:   3" gives "3". An absent name gives an empty string, which fails the
  // caller's comparison.
  const std::size_t at = info.find(name + ":");
  if (at == std::string::npos) return {};
  const std::size_t start = info.find_first_not_of(' ', at + name.size() + 1);
  return info.substr(start, info.find('\n', start) - start);
}

// pdfinfo's page size in points, within half a point of width x height (the
// engine writes the media box in whole points).
::testing::AssertionResult page_size_is(const std::string& info, double width, double height) {
  double w = 0, h = 0;
  const std::string size = info_field(info, "Page size");
  // Reads just the two leading numbers and ignores what follows them. An absent field is an empty
  // string, for which sscanf does not return 2, so the whole output is reported. In whole points
  // A4 is 595 x 842, off by 0.28 and 0.11 from 595.28 x 841.89.
  if (std::sscanf(size.c_str(), "%lf x %lf", &w, &h) != 2) return ::testing::AssertionFailure() << info;
  if (std::abs(w - width) > 0.5 || std::abs(h - height) > 0.5) return ::testing::AssertionFailure() << size;
  return ::testing::AssertionSuccess();
}

// GTK and the application state are set up once and shared by the suite's tests, so a test that
// changes the state has to put it back.
class PdfExportView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gtk_init(nullptr, nullptr);
    // This thread owns the main context throughout, as the event loop does,
    // so work sent from the render's thread always runs here.
    g_main_context_acquire(g_main_context_default());
    dir_ = new quillora::testing::TempDir();
    // Points into the temporary folder, where render() later looks for leftovers under
    // com.quillora.desktop.
    env_ = new quillora::testing::ScopedEnv("XDG_DATA_HOME", (dir_->path() / "xdg").string());
    app_ = new bridge::AppState(dir_->path() / "data", dir_->path() / "data" / "quillora.db");
    exports::install_pdf_view(*app_, gtk::make_pdf_view_host());
    gtk::set_main_loop_alive(true);
  }
  static void TearDownTestSuite() {
    // The flag drops before the state goes. The rest is deleted in reverse order of creation, with
    // the folder last because the environment override points into it.
    gtk::set_main_loop_alive(false);
    delete app_;
    delete env_;
    delete dir_;
  }

  // Renders on a worker thread while this thread serves the event loop.
  std::variant<exports::pdf::PdfRenderResult, std::string> render(const PdfRenderRequest& request) {
    // launch::async forces a real thread: a deferred task would never report ready, and the loop
    // below would just run out its time. The request can be captured by reference because this
    // function does not return before the task has ended.
    auto done = std::async(std::launch::async, [&]() -> std::variant<exports::pdf::PdfRenderResult, std::string> {
      try {
        return exports::pdf::render_note_pdf(*app_, "main", request);
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    });
    const auto end = std::chrono::steady_clock::now() + 90s;
    while (done.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < end) {
      // Must not block: the worker finishing need not wake this context, so a blocking call could
      // sleep past it. The 1ms sleep keeps the loop from spinning.
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(done.wait_for(0ms), std::future_status::ready) << "the render ends by itself";
    auto result = done.get();
    // Let the view's destruction run, then nothing may stay behind.
    for (int i = 0; i < 200; ++i) g_main_context_iteration(nullptr, FALSE);
    const fs::path temp = dir_->path() / "xdg" / "com.quillora.desktop";
    if (fs::exists(temp))
      for (const auto& e : fs::directory_iterator(temp)) ADD_FAILURE() << "left behind: " << e.path();
    return result;
  }

  fs::path write_pdf(const exports::pdf::PdfRenderResult& result, const std::string& name) {
    const fs::path file = dir_->path() / name;
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // tool opens it. Data that does not decode leaves an empty file, which then fails the checks
    // on the tool's output.
    std::ofstream(file, std::ios::binary) << base64::decode(result.data).value_or("");
    return file;
  }

  // Paper, orientation and cover stay at the struct's defaults, which the first test relies on for
  // A4 portrait.
  static PdfRenderRequest request(std::string html) {
    PdfRenderRequest r;
    r.html = std::move(html);
    r.css = kCss;
    r.margin_mm = 18;
    r.page_numbers = true;
    r.long_images = "fit";
    return r;
  }

  static quillora::testing::TempDir* dir_;
  static quillora::testing::ScopedEnv* env_;
  static bridge::AppState* app_;
};

quillora::testing::TempDir* PdfExportView::dir_ = nullptr;
quillora::testing::ScopedEnv* PdfExportView::env_ = nullptr;
bridge::AppState* PdfExportView::app_ = nullptr;

TEST_F(PdfExportView, ThreePageA4PortraitWithTheExportFont) {
  const auto outcome = render(request(
      "<h1>Quarterly Notes</h1><p>Latin text on page one.</p>"
      "<section class=\"page\"><p>第二页的中文内容</p></section>"
      "<section class=\"page\"><p>Third page, mixed 混排 text.</p></section>"));
  // The streamed error text is evaluated only when the assertion fails; reading the string while
  // the variant holds a result would throw.
  ASSERT_TRUE(std::holds_alternative<exports::pdf::PdfRenderResult>(outcome)) << std::get<std::string>(outcome);
  const auto& result = std::get<exports::pdf::PdfRenderResult>(outcome);
  EXPECT_TRUE(result.warnings.empty());
  const fs::path pdf = write_pdf(result, "a4.pdf");
  const std::string info = command_output("pdfinfo '" + pdf.string() + "'");
  EXPECT_EQ(info_field(info, "Pages"), "3") << info;
  EXPECT_TRUE(page_size_is(info, 595.28, 841.89));
  const std::string text = command_output("pdftotext '" + pdf.string() + "' -");
  for (const char* expected : {"Quarterly Notes", "Latin text on page one.", "第二页的中文内容", "混排"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  // Each page carries "page / pages" in the band below its text.
  for (int page = 1; page <= 3; ++page) {
    const std::string range = " -f " + std::to_string(page) + " -l " + std::to_string(page) + " ";
    // The crop box is in points at pdftotext's default 72 dpi, measured from the top left. 23 mm
    // is 65.2 points, so y is 841.89 - 65.2, cut to 776, and the 15-point strip ends at 791, about
    // where the 18 mm bottom margin begins. The width of 596 covers the whole sheet.
    const std::string band = command_output("pdftotext" + range + "-x 0 -y " + std::to_string(static_cast<int>(841.89 - 23 * 72 / 25.4)) +
                                 " -W 596 -H 15 '" + pdf.string() + "' -");
    EXPECT_EQ(band.substr(0, band.find('\n')), std::to_string(page) + " / 3") << band;
  }
  const std::string fonts = command_output("pdffonts '" + pdf.string() + "'");
  EXPECT_NE(fonts.find("DroidSansFallback"), std::string::npos) << fonts;
  EXPECT_NE(fonts.find(" yes "), std::string::npos) << "embedded\n" << fonts;
}

// An embedded object prints what the preview shows in its place: its
// fallback content, no plug-in badge.
TEST_F(PdfExportView, AnObjectPrintsItsFallbackContent) {
  const auto outcome = render(request(
      "<p>Before the object.</p><object data=\"movie.swf\" type=\"application/x-shockwave-flash\" width=\"300\" "
      "height=\"200\"><p>Fallback words 备用内容</p></object><embed src=\"clip.swf\" type=\"application/x-shockwave-flash\">"
      "<p>After the object.</p>"));
  ASSERT_TRUE(std::holds_alternative<exports::pdf::PdfRenderResult>(outcome)) << std::get<std::string>(outcome);
  const fs::path pdf = write_pdf(std::get<exports::pdf::PdfRenderResult>(outcome), "object.pdf");
  const std::string text = command_output("pdftotext '" + pdf.string() + "' -");
  for (const char* expected : {"Before the object.", "Fallback words 备用内容", "After the object."})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  EXPECT_EQ(text.find("Plug-in"), std::string::npos) << text;
  EXPECT_EQ(text.find("Plug-In"), std::string::npos) << text;
}

TEST_F(PdfExportView, A5LandscapeCover) {
  auto r = request("<div class=\"publication-cover\"><div class=\"cover-text\">封面 Cover</div></div>");
  r.paper = PdfPaper::A5;
  r.landscape = true;
  r.cover = true;
  const auto outcome = render(r);
  ASSERT_TRUE(std::holds_alternative<exports::pdf::PdfRenderResult>(outcome)) << std::get<std::string>(outcome);
  const fs::path pdf = write_pdf(std::get<exports::pdf::PdfRenderResult>(outcome), "a5.pdf");
  const std::string info = command_output("pdfinfo '" + pdf.string() + "'");
  // A5 is 148 x 210 mm. On its side the 210 mm edge is the width: 210 * 72 / 25.4 = 595.28 points,
  // and 148 mm gives 419.53.
  EXPECT_TRUE(page_size_is(info, 595.28, 419.53));
  EXPECT_NE(command_output("pdftotext '" + pdf.string() + "' -").find("封面 Cover"), std::string::npos);
}

TEST_F(PdfExportView, NoteMarkupReachesNoListenerAndRunsNothing) {
  // The remote addresses in the markup all lead to this listener, so a load by any of those tags
  // would show in its connection count.
  quillora::testing::HttpPeer peer;
  const std::string at = peer.url("/");
  const auto outcome = render(request(
      "<p>Isolated page</p>"
      "<img src=\"" + at + "img.png\" alt=\"远程图\" onerror=\"document.body.append('ONERROR-RAN')\">"
      "<img src=\"" + at + "second.png\" alt=\"远程图\">"
      "<img src=\"" + at + "third.png\">"
      "<link rel=\"stylesheet\" href=\"" + at + "style.css\">"
      "<iframe src=\"" + at + "frame.html\"></iframe>"
      "<meta http-equiv=\"refresh\" content=\"0;url=" + at + "refresh\">"
      "<script>document.body.append('SCRIPT-RAN'); fetch('" + at + "script')</script>"
      "<a href=\"javascript:void(0)\">link</a>"));
  ASSERT_TRUE(std::holds_alternative<exports::pdf::PdfRenderResult>(outcome)) << std::get<std::string>(outcome);
  const auto& result = std::get<exports::pdf::PdfRenderResult>(outcome);
  // Three images give two warnings: the first two share an alt text and are reported once, and the
  // third has none and gets the unnamed label.
  EXPECT_EQ(result.warnings, (std::vector<std::string>{"图片无法显示：远程图", "图片无法显示：未命名图片"}));
  const std::string text = command_output("pdftotext '" + write_pdf(result, "isolated.pdf").string() + "' -");
  EXPECT_NE(text.find("Isolated page"), std::string::npos) << text;
  EXPECT_NE(text.find("图片无法显示：未命名图片"), std::string::npos) << text;
  EXPECT_EQ(text.find("ONERROR-RAN"), std::string::npos);
  EXPECT_EQ(text.find("SCRIPT-RAN"), std::string::npos);
  // Gives a late connection time to arrive; counting at once could pass merely by being early.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(peer.connections(), 0u) << "nothing of the note reached the network";
}

TEST_F(PdfExportView, CoverTextThatCannotFitAndTheDeadline) {
  std::string words;
  // Eighty repeats of a seven-character phrase make 560 characters, far more than the 120px cover
  // box can show at a readable size.
  for (int i = 0; i < 80; ++i) words += "很长的封面标题 ";
  auto cover = request("<div class=\"publication-cover\"><div class=\"cover-text\">" + words + "</div></div>");
  cover.cover = true;
  const auto outcome = render(cover);
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  EXPECT_EQ(std::get<std::string>(outcome), "Error: 封面文字超出版面，请缩短标题、副标题或署名。");

  const auto saved = exports::pdf_export_state(*app_)->timings;
  exports::pdf_export_state(*app_)->timings.layout_deadline = 1ms;
  const auto late = render(request("<p>never in time</p>"));
  // Restored before the assertions, since a failed ASSERT leaves the test at once and later tests
  // would inherit the 1ms deadline. render() turns a thrown error into a string, so this line is
  // still reached when the export fails.
  exports::pdf_export_state(*app_)->timings = saved;
  ASSERT_TRUE(std::holds_alternative<std::string>(late));
  EXPECT_EQ(std::get<std::string>(late), "PDF 字体或图片排版超时，请缩小笔记后重试");
}

}  // namespace
