/*
 * Takes the front end's JSON to a print: decoded into a PdfRenderRequest, checked, given the
 * export font in its css, written back as JSON text, and turned into paper and margins. Decoding
 * settles shape and types alone, so the ranges and the long-image choice hold only after
 * validate_render_request has returned nothing. embed_export_font makes css longer by the font's
 * data URL, so the css size limit is meant for the request before that step. The one piece of
 * shared state is that URL, built on first use.
 */
#include "export/pdf_request.h"

#include <charconv>
#include <cmath>
#include <mutex>

#include "core/base64.h"
#include "bridge/assets.h"

namespace quillora::exports::pdf {

namespace {

// The index finds the value in the array form, the name in the object form. A null counts as
// present here and goes on to the typed reader, unlike in optional_field. The reference points
// into `record`, which must outlive it.
const Json& required(const Json& record, std::size_t index, std::string_view name) {
  const Json* value = json::record_field(record, index, name);
  if (!value) throw json::ParseError("missing field `" + std::string(name) + "`");
  return *value;
}

// Absent and null are the same for the optional keys.
const Json* optional_field(const Json& record, std::size_t index, std::string_view name) {
  const Json* value = json::record_field(record, index, name);
  return value && !value->is_null() ? value : nullptr;
}

// Whole numbers pass too: 18 becomes 18.0, while the string "18" throws.
double as_f64(const Json& value) {
  if (!value.is_number()) throw json::invalid_type(value, "f64");
  return value.get<double>();
}

PdfPaper read_paper(const Json& value) {
  return json::read_variant(value, {"a4", "a5"}) == "a5" ? PdfPaper::A5 : PdfPaper::A4;
}

// Both ends count, so 12 and 30 pass; NaN and the infinities fail.
bool in_margin_range(double mm) { return std::isfinite(mm) && mm >= kMinMarginMm && mm <= kMaxMarginMm; }

void append_number(std::string& out, double value) {
  char buffer[64];
  // to_chars gives the shortest text that reads back as the same double and ignores the locale, so
  // the decimal mark stays a point.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view text(buffer, ec == std::errc{} ? static_cast<std::size_t>(end - buffer) : 0);
  out.append(text);
  // 18 comes out as "18" and becomes "18.0"; "12.5" and "1e+30" already show a fraction or
  // exponent. The "n" catches "nan" and "inf", which get no suffix.
  if (text.find_first_of(".eEn") == std::string_view::npos) out.append(".0");
}

// A JSON string: quote, backslash and control characters escaped, every
// other byte as it is (the texts came in as JSON, so they are UTF-8).
void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the run not copied yet. Ordinary bytes are skipped over and appended in one piece
  // when an escape or the end is reached.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, or the bytes of a multi-byte character could be negative and pass for control
    // characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text, plain, text.size() - plain);
  out.push_back('"');
}

std::string build_font_data_url() {
  const auto font = assets::read_asset(assets::embedded_assets(), kFontAsset);
  std::string url(kFontDataUrlPrefix);
  url.append(base64::encode(font.value_or(std::string())));
  return url;
}

}  // namespace

void from_json(const Json& json, PdfRenderRequest& request) {
  json::require_record(json, "PdfRenderRequest", 9, 9);
  // Filled apart from `request` and moved in at the end, so a throw half way leaves the caller's
  // object as it was. The indexes are the positions in the array form and must follow the field
  // order; an absent optional key keeps the default from the struct.
  PdfRenderRequest r;
  r.html = json::as_string(required(json, 0, "html"));
  r.css = json::as_string(required(json, 1, "css"));
  r.landscape = json::as_bool(required(json, 2, "landscape"));
  if (const Json* paper = optional_field(json, 3, "paper")) r.paper = read_paper(*paper);
  if (const Json* cover = optional_field(json, 4, "cover")) r.cover = json::as_bool(*cover);
  r.margin_mm = as_f64(required(json, 5, "marginMm"));
  if (const Json* vertical = optional_field(json, 6, "verticalMarginMm")) r.vertical_margin_mm = as_f64(*vertical);
  r.page_numbers = json::as_bool(required(json, 7, "pageNumbers"));
  r.long_images = json::as_string(required(json, 8, "longImages"));
  request = std::move(r);
}

// The order decides the message: a note that is too large and also has a bad margin is reported as
// too large. Sizes are counted in bytes, not characters.
std::optional<std::string> validate_render_request(const PdfRenderRequest& request) {
  if (request.html.size() > kMaxHtmlBytes || request.css.size() > kMaxCssBytes) return std::string(kNoteTooLarge);
  if (!in_margin_range(request.margin_mm)) return std::string(kMarginOutOfRange);
  // An absent vertical margin needs no check, since print_page_setup then uses margin_mm, which
  // has just passed.
  if (request.vertical_margin_mm && !in_margin_range(*request.vertical_margin_mm))
    return std::string(kVerticalMarginOutOfRange);
  if (request.long_images != "fit" && request.long_images != "split") return std::string(kBadLongImages);
  return std::nullopt;
}

const std::string& export_font_data_url() {
  static std::once_flag once;
  static std::string url;
  // Callers that arrive during the first build wait for it. Should the build throw, the flag stays
  // unset and the next call tries again.
  std::call_once(once, [] { url = build_font_data_url(); });
  return url;
}

std::expected<PdfRenderRequest, std::string> embed_export_font(const PdfRenderRequest& request,
                                                               std::string_view font_data_url) {
  std::size_t at = request.css.find(kFontPlaceholder);
  if (at == std::string::npos) return std::unexpected(std::string(kLayoutVersionMismatch));
  // Copied field by field so that css is built once, with the font in it. A field added to the
  // struct must be added here too, or it silently falls back to its default.
  PdfRenderRequest out;
  out.html = request.html;
  out.landscape = request.landscape;
  out.paper = request.paper;
  out.cover = request.cover;
  out.margin_mm = request.margin_mm;
  out.vertical_margin_mm = request.vertical_margin_mm;
  out.page_numbers = request.page_numbers;
  out.long_images = request.long_images;
  std::size_t from = 0;
  while (at != std::string::npos) {
    out.css.append(request.css, from, at - from);
    out.css.append(font_data_url);
    // The search goes on in the source css behind the placeholder, so the inserted URL is never
    // scanned. For "aPbPc", with P the placeholder, the loop writes a, URL, b, URL, and the append
    // after it adds c.
    from = at + kFontPlaceholder.size();
    at = request.css.find(kFontPlaceholder, from);
  }
  out.css.append(request.css, from);
  return out;
}

std::string request_json_text(const PdfRenderRequest& request) {
  std::string out;
  out.reserve(128);
  // Names go out unescaped, so they must be plain literals. The first key alone passes `first`,
  // which leaves out the comma.
  const auto key = [&](std::string_view name, bool first = false) {
    if (!first) out.push_back(',');
    out.push_back('"');
    out.append(name);
    out.append("\":");
  };
  out.push_back('{');
  key("html", true);
  append_string(out, request.html);
  key("css");
  append_string(out, request.css);
  key("landscape");
  out.append(request.landscape ? "true" : "false");
  key("paper");
  out.append(request.paper == PdfPaper::A5 ? "\"a5\"" : "\"a4\"");
  key("cover");
  out.append(request.cover ? "true" : "false");
  key("marginMm");
  append_number(out, request.margin_mm);
  key("verticalMarginMm");
  if (request.vertical_margin_mm)
    append_number(out, *request.vertical_margin_mm);
  else
    out.append("null");
  key("pageNumbers");
  out.append(request.page_numbers ? "true" : "false");
  key("longImages");
  append_string(out, request.long_images);
  out.push_back('}');
  return out;
}

bridge::PdfPageSetup print_page_setup(const PdfRenderRequest& request) {
  double width = request.paper == PdfPaper::A5 ? 148 : 210;
  double height = request.paper == PdfPaper::A5 ? 210 : 297;
  if (request.landscape) std::swap(width, height);
  // A cover wins over both margins and the page-number reserve. Otherwise A4 landscape with margin
  // 18, vertical margin 20 and page numbers gives 297 by 210, top 20, bottom 25 and sides 18.
  const double vertical = request.cover ? 0 : request.vertical_margin_mm.value_or(request.margin_mm);
  const double horizontal = request.cover ? 0 : request.margin_mm;
  const double reserve = request.page_numbers && !request.cover ? kPageNumberReserveMm : 0;
  return {.width_mm = width,
          .height_mm = height,
          .top_mm = vertical,
          .bottom_mm = vertical + reserve,
          .left_mm = horizontal,
          .right_mm = horizontal};
}

}  // namespace quillora::exports::pdf
