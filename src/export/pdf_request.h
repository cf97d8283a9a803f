// The PDF render request: what the front end sends to render one note, the
// checks made on it before a render waits for its turn, the export font that
// replaces the style sheet's placeholder, and the JSON text in which the
// request is handed to the page-layout script. Also the print page setup the
// request asks for. Nothing here touches a window or a file.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "bridge/pdf_view.h"

namespace quillora::exports::pdf {

inline constexpr std::size_t kMaxHtmlBytes = 50'331'648;
inline constexpr std::size_t kMaxCssBytes = 524'288;
inline constexpr double kMinMarginMm = 12;
inline constexpr double kMaxMarginMm = 30;
inline constexpr double kPageNumberReserveMm = 5;

inline constexpr std::string_view kFontPlaceholder = "__QUILLORA_PDF_FONT_DATA_URL__";
inline constexpr std::string_view kFontDataUrlPrefix = "data:font/woff2;base64,";
// The export font's key in the asset table.
inline constexpr std::string_view kFontAsset = "/fonts/quil-pdf-sans.woff2";

inline constexpr std::string_view kNoteTooLarge = "笔记过大，请拆分后导出 PDF";
inline constexpr std::string_view kMarginOutOfRange = "页边距应在 12 至 30 毫米之间";
inline constexpr std::string_view kVerticalMarginOutOfRange = "上下页边距应在 12 至 30 毫米之间";
inline constexpr std::string_view kBadLongImages = "无效的长图排版选项";
inline constexpr std::string_view kLayoutVersionMismatch = "PDF 排版资源版本不一致，请重新启动 Quillora 后重试";

enum class PdfPaper { A4, A5 };

struct PdfRenderRequest {
  std::string html;
  std::string css;
  bool landscape = false;
  PdfPaper paper = PdfPaper::A4;
  bool cover = false;
  double margin_mm = 0;
  std::optional<double> vertical_margin_mm;
  bool page_numbers = false;
  std::string long_images;
};

// Decodes the object or the array of the nine values in declaration order;
// throws json::ParseError on a missing required key, a wrong type, an unknown
// paper or an array of another length. Unknown keys are ignored.
void from_json(const Json& json, PdfRenderRequest& request);

// The message of the first rule the request breaks, or nothing.
std::optional<std::string> validate_render_request(const PdfRenderRequest& request);

// "data:font/woff2;base64,…" of the export font, built once per process.
const std::string& export_font_data_url();

// The request with every placeholder in css replaced by the data URL, left
// to right; the version-mismatch message when css holds none.
std::expected<PdfRenderRequest, std::string> embed_export_font(const PdfRenderRequest& request,
                                                               std::string_view font_data_url);

// The compact JSON text of the request, keys in declaration order,
// verticalMarginMm null when absent, numbers in their shortest form with a
// fraction kept ("18.0").
std::string request_json_text(const PdfRenderRequest& request);

// Paper and margins the print uses: landscape exchanges the sides; a cover has
// no margins; page numbers reserve 5 mm more at the foot.
bridge::PdfPageSetup print_page_setup(const PdfRenderRequest& request);

}  // namespace quillora::exports::pdf
