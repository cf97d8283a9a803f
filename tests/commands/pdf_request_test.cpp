/*
 * Checks the PDF render request from its arrival as JSON to the page size and margins used for
 * printing. Tests of the rules, the JSON text, the font and the page setup start from
 * valid_request and change the fields they are about, so a failure points at that change. The
 * decoding test feeds JSON in both accepted shapes instead. No page is rendered here; the tests
 * compare strings, fields and numbers.
 */
#include "export/pdf_request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base64.h"

namespace quillora::exports::pdf {
namespace {

// A request that passes validation and whose CSS holds the font placeholder. Fields not set here
// keep their defaults: A4, portrait, no cover, no page numbers and no vertical margin.
PdfRenderRequest valid_request() {
  PdfRenderRequest r;
  r.html = "<p>x</p>";
  r.css = "@font-face{src:url(__QUILLORA_PDF_FONT_DATA_URL__)}";
  r.margin_mm = 18;
  r.long_images = "fit";
  return r;
}

TEST(PdfRenderRequest, ValidationRulesInOrder) {
  // Applies one change to a fresh request and returns the error text, or "<valid>" when there is
  // none, so both outcomes compare as strings.
  const auto with = [](auto change) {
    PdfRenderRequest r = valid_request();
    change(r);
    return validate_render_request(r).value_or("<valid>");
  };
  const std::string valid = "<valid>";
  // The size limits are inclusive: exactly the maximum passes and one byte more is refused. HTML
  // and CSS share the same message.
  EXPECT_EQ(with([](auto& r) { r.html.assign(kMaxHtmlBytes, 'a'); }), valid);
  EXPECT_EQ(with([](auto& r) { r.html.assign(kMaxHtmlBytes + 1, 'a'); }), kNoteTooLarge);
  EXPECT_EQ(with([](auto& r) { r.css.assign(kMaxCssBytes, 'a'); }), valid);
  EXPECT_EQ(with([](auto& r) { r.css.assign(kMaxCssBytes + 1, 'a'); }), kNoteTooLarge);
  // Both the CSS size and the margin are broken here, and the size is reported because it is
  // checked first.
  EXPECT_EQ(with([](auto& r) {
              r.css.assign(kMaxCssBytes + 1, 'a');
              r.margin_mm = 5;
            }),
            kNoteTooLarge)
      << "the first broken rule decides";
  for (double ok : {12.0, 30.0, 18.5}) EXPECT_EQ(with([&](auto& r) { r.margin_mm = ok; }), valid) << ok;
  // The range is 12 to 30 with both ends allowed. NaN compares false with everything, so a plain
  // "below 12 or above 30" test would let it through.
  for (double bad : {11.99, 30.01, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
    EXPECT_EQ(with([&](auto& r) { r.margin_mm = bad; }), kMarginOutOfRange) << bad;
  // The vertical margin is optional and has its own message, so a caller can tell which margin was
  // wrong.
  EXPECT_EQ(with([](auto& r) { r.vertical_margin_mm = 40; }), kVerticalMarginOutOfRange);
  EXPECT_EQ(with([](auto& r) { r.vertical_margin_mm = 12; }), valid);
  // The value must match exactly, including case; an empty string does not fall back to a default.
  for (const char* bad : {"Fit", "", "slice"})
    EXPECT_EQ(with([&](auto& r) { r.long_images = bad; }), kBadLongImages) << bad;
  EXPECT_EQ(with([](auto& r) { r.long_images = "split"; }), valid);
}

TEST(PdfRenderRequest, DecodesObjectsAndTheArrayForm) {
  // An integer margin is read as 18.0, the absent paper, cover and vertical margin take their
  // defaults, and the unknown key is ignored.
  const Json object = {{"html", "<p>a</p>"}, {"css", "c"},         {"landscape", true},    {"marginMm", 18},
                       {"pageNumbers", false}, {"longImages", "fit"}, {"unknown", "ignored"}};
  const auto r = object.get<PdfRenderRequest>();
  EXPECT_EQ(r.paper, PdfPaper::A4);
  EXPECT_FALSE(r.cover);
  EXPECT_EQ(r.margin_mm, 18.0);
  EXPECT_FALSE(r.vertical_margin_mm);
  EXPECT_TRUE(r.landscape);

  // The array form goes by position, in the order of the keys in the JSON text below. The null
  // holds the place of the vertical margin.
  const Json array = Json::parse(R"(["h","c",false,"a5",true,18.5,null,true,"split"])");
  const auto a = array.get<PdfRenderRequest>();
  EXPECT_EQ(a.paper, PdfPaper::A5);
  EXPECT_TRUE(a.cover);
  EXPECT_EQ(a.margin_mm, 18.5);
  EXPECT_TRUE(a.page_numbers);
  EXPECT_EQ(a.long_images, "split");

  // In order: html missing, a string for a boolean, an unknown paper, a string for a number, and
  // an array one element short. Each must throw instead of falling back to a default.
  const Json refused[] = {
      Json::parse(R"({"css":"c","landscape":true,"marginMm":18,"pageNumbers":false,"longImages":"fit"})"),
      Json::parse(R"({"html":"h","css":"c","landscape":"yes","marginMm":18,"pageNumbers":false,"longImages":"fit"})"),
      Json::parse(R"({"html":"h","css":"c","landscape":true,"paper":"a6","marginMm":18,"pageNumbers":false,"longImages":"fit"})"),
      Json::parse(R"({"html":"h","css":"c","landscape":true,"marginMm":"18","pageNumbers":false,"longImages":"fit"})"),
      Json::parse(R"(["h","c",false,"a5",true,18.5,null,true])"),
  };
  for (const auto& json : refused) EXPECT_THROW(json.get<PdfRenderRequest>(), json::ParseError) << json.dump();
}

TEST(PdfRenderRequest, JsonTextForThePage) {
  PdfRenderRequest r = valid_request();
  r.html = "<p>\"引号\"\n</p>";
  r.css = "a{}";
  // The whole text is compared, so key order counts. An integral margin is written as 18.0, an
  // unset vertical margin as null, and the Chinese characters stay as they are.
  EXPECT_EQ(request_json_text(r),
            R"({"html":"<p>\"引号\"\n</p>","css":"a{}","landscape":false,"paper":"a4","cover":false,)"
            R"("marginMm":18.0,"verticalMarginMm":null,"pageNumbers":false,"longImages":"fit"})");
  r.paper = PdfPaper::A5;
  r.landscape = r.cover = r.page_numbers = true;
  r.margin_mm = 12.25;
  r.vertical_margin_mm = 30;
  const std::string text = request_json_text(r);
  EXPECT_NE(text.find(R"("landscape":true,"paper":"a5","cover":true,"marginMm":12.25,"verticalMarginMm":30.0,)"
                      R"("pageNumbers":true)"),
            std::string::npos)
      << text;
  EXPECT_EQ(Json::parse(text)["html"], r.html);
}

TEST(PdfRenderRequest, FontReplacesEveryPlaceholder) {
  PdfRenderRequest r = valid_request();
  r.css = "a __QUILLORA_PDF_FONT_DATA_URL__ b __QUILLORA_PDF_FONT_DATA_URL__";
  // The replacement contains the placeholder itself. Searching the replaced text again would find
  // it each time and grow the CSS without end.
  const auto embedded = embed_export_font(r, "X__QUILLORA_PDF_FONT_DATA_URL__");
  ASSERT_TRUE(embedded);
  EXPECT_EQ(embedded->css, "a X__QUILLORA_PDF_FONT_DATA_URL__ b X__QUILLORA_PDF_FONT_DATA_URL__")
      << "a placeholder inside a replacement is not looked at again";
  EXPECT_EQ(embedded->html, r.html);
  // The request passed in is unchanged; the new CSS is in the returned copy.
  EXPECT_EQ(r.css, "a __QUILLORA_PDF_FONT_DATA_URL__ b __QUILLORA_PDF_FONT_DATA_URL__");
  // CSS without a placeholder is an error, since the font would have nowhere to go.
  r.css = "no font";
  EXPECT_EQ(embed_export_font(r, "X").error(), kLayoutVersionMismatch);

  const std::string& url = export_font_data_url();
  ASSERT_TRUE(url.starts_with(kFontDataUrlPrefix));
  // The prefix is cut off first because what follows it must decode as base64 by itself. "wOF2" is
  // the signature that opens a WOFF2 file.
  const auto font = base64::decode(std::string_view(url).substr(kFontDataUrlPrefix.size()));
  ASSERT_TRUE(font);
  EXPECT_TRUE(font->starts_with("wOF2"));
  EXPECT_GT(font->size(), 1'000'000u) << "Latin and CJK";
  // Equal addresses show that a second call returns the same string and does not build another.
  EXPECT_EQ(&export_font_data_url(), &url) << "built once";
}

TEST(PdfRenderRequest, PrintSetupInMillimetres) {
  struct Case {
    PdfPaper paper;
    bool landscape, cover, numbers;
    std::optional<double> vertical;
    bridge::PdfPageSetup expected;
  };
  // Page numbers add 5 mm to the bottom margin: 18 becomes 23, and a vertical margin of 12 gives
  // 12 and 17. Landscape swaps width and height. A cover sets every margin to 0, even with numbers
  // and a vertical margin given.
  const Case cases[] = {
      {PdfPaper::A4, false, false, true, std::nullopt, {210, 297, 18, 23, 18, 18}},
      {PdfPaper::A4, true, false, false, std::nullopt, {297, 210, 18, 18, 18, 18}},
      {PdfPaper::A4, false, false, false, 25.0, {210, 297, 25, 25, 18, 18}},
      {PdfPaper::A5, false, false, true, 12.0, {148, 210, 12, 17, 18, 18}},
      {PdfPaper::A5, true, true, true, 12.0, {210, 148, 0, 0, 0, 0}},
      {PdfPaper::A4, false, true, false, std::nullopt, {210, 297, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    PdfRenderRequest r = valid_request();
    r.paper = c.paper;
    r.landscape = c.landscape;
    r.cover = c.cover;
    r.page_numbers = c.numbers;
    r.vertical_margin_mm = c.vertical;
    const auto setup = print_page_setup(r);
    EXPECT_EQ(setup, c.expected) << setup.width_mm << "x" << setup.height_mm << " top " << setup.top_mm
                                 << " bottom " << setup.bottom_mm << " side " << setup.left_mm;
  }
}

}  // namespace
}  // namespace quillora::exports::pdf
