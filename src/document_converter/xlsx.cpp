// XLSX: the sheets of xl/workbook.xml in their order, each as one table.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "document_converter/office.h"
#include "document_converter/xml.h"

namespace quillora::document_converter {
namespace {

constexpr std::string_view kWorkbookPart = "xl/workbook.xml";
constexpr std::size_t kMaxColumns = 16384;

// Text of a shared or inline string item, without its phonetic runs.
std::string item_text(pugi::xml_node item) {
  std::string out;
  for (pugi::xml_node child : item.children()) {
    std::string_view name = local_name(child);
    if (name == "t")
      out += child.text().get();
    else if (name == "r")
      out += child_named(child, "t").text().get();
  }
  return out;
}

std::vector<std::string> read_shared_strings(const Package& package, const Relationships& rels) {
  std::vector<std::string> strings;
  for (const auto& [id, rel] : rels) {
    if (rel.external || !relationship_is(rel, "sharedStrings")) continue;
    const std::string* bytes = find_entry(package, rel.target);
    if (bytes == nullptr) break;
    auto xml = parse_part(*bytes, rel.target);
    for (pugi::xml_node si : child_named(*xml, "sst").children())
      if (local_name(si) == "si") strings.push_back(item_text(si));
    break;
  }
  return strings;
}

// How a number format shows a serial day number: as a date, a time of day,
// both, or an elapsed time ("[h]:mm"); kNumber for every other format.
enum class DateKind { kNumber, kDate, kTime, kDateTime, kElapsed };

struct DateStyle {
  DateKind kind = DateKind::kNumber;
  bool seconds = false;
};

// The built-in formats that show dates and times, the East Asian ones included.
DateStyle builtin_date_style(int id) {
  if ((id >= 14 && id <= 17) || (id >= 27 && id <= 31) || (id >= 34 && id <= 36) || (id >= 50 && id <= 58))
    return {DateKind::kDate, false};
  if (id == 18 || id == 20 || id == 32) return {DateKind::kTime, false};
  if (id == 19 || id == 21 || id == 33 || id == 45 || id == 47) return {DateKind::kTime, true};
  if (id == 22) return {DateKind::kDateTime, false};
  if (id == 46) return {DateKind::kElapsed, true};
  return {};
}

// A custom format code read for its date and time letters, outside quoted
// text, escaped characters and bracketed colours or locales; only its first
// section (the one for positive numbers) counts.
DateStyle custom_date_style(std::string_view code) {
  bool day = false, month = false, hour = false, seconds = false, elapsed = false;
  for (std::size_t i = 0; i < code.size() && code[i] != ';'; ++i) {
    if (code[i] == '"') {
      i = std::min(code.find('"', i + 1), code.size());
    } else if (code[i] == '\\' || code[i] == '_' || code[i] == '*') {
      ++i;
    } else if (code[i] == '[') {
      std::size_t close = std::min(code.find(']', i), code.size());
      std::string_view inside = code.substr(i + 1, close - i - 1);
      if (!inside.empty() && inside.find_first_not_of("hHmMsS") == std::string_view::npos) {
        elapsed = true;
        seconds = seconds || inside.find_first_of("sS") != std::string_view::npos;
      }
      i = close;
    } else {
      const char c = static_cast<char>(code[i] | 0x20);
      day = day || c == 'y' || c == 'd';
      month = month || c == 'm';
      hour = hour || c == 'h';
      seconds = seconds || c == 's';
    }
  }
  // "m" is minutes beside hours or seconds, a month otherwise.
  const bool date = day || (month && !hour && !seconds);
  const bool time = hour || seconds;
  if (elapsed) return {DateKind::kElapsed, seconds};
  if (date && time) return {DateKind::kDateTime, seconds};
  if (date) return {DateKind::kDate, false};
  if (time) return {DateKind::kTime, seconds};
  return {};
}

// The date style of each cell format (the "s" attribute of a cell), from
// the workbook's styles part.
std::vector<DateStyle> read_date_styles(const Package& package, const Relationships& rels) {
  std::vector<DateStyle> styles;
  for (const auto& [id, rel] : rels) {
    if (rel.external || !relationship_is(rel, "styles")) continue;
    const std::string* bytes = find_entry(package, rel.target);
    if (bytes == nullptr) break;
    auto xml = parse_part(*bytes, rel.target);
    pugi::xml_node root = child_named(*xml, "styleSheet");
    std::map<int, DateStyle> custom;
    for (pugi::xml_node fmt : child_named(root, "numFmts").children())
      if (local_name(fmt) == "numFmt")
        custom[fmt.attribute("numFmtId").as_int(-1)] = custom_date_style(attribute_named(fmt, "formatCode"));
    for (pugi::xml_node xf : child_named(root, "cellXfs").children()) {
      if (local_name(xf) != "xf") continue;
      const int format = xf.attribute("numFmtId").as_int(0);
      auto it = custom.find(format);
      styles.push_back(it != custom.end() ? it->second : builtin_date_style(format));
    }
    break;
  }
  return styles;
}

// A serial day number as the date style shows it, or nothing when it is no
// number or lies outside the years 1900 (1904) to 9999.
std::optional<std::string> format_serial(std::string_view value, DateStyle style, bool date1904) {
  double serial = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), serial);
  if (error != std::errc() || end != value.data() + value.size() || !(serial >= 0) || serial >= 2958466) {
    return std::nullopt;
  }
  auto total = static_cast<std::int64_t>(std::llround(serial * 86400));
  if (style.kind == DateKind::kElapsed) {
    const std::int64_t minutes = total / 60;
    return style.seconds ? fmt::format("{}:{:02}:{:02}", minutes / 60, minutes % 60, total % 60)
                         : fmt::format("{}:{:02}", minutes / 60, minutes % 60);
  }
  std::int64_t day = total / 86400;
  const std::int64_t second = total % 86400;
  using namespace std::chrono;
  // The 1900 system counts a 29 February 1900 that never was: days before it
  // count from 31 December 1899.
  sys_days epoch = date1904 ? sys_days{1904y / January / 1} : sys_days{1899y / December / 30};
  if (!date1904 && day < 61) epoch += days{1};
  const year_month_day date{epoch + days{day}};
  std::string date_text = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  std::string time_text = style.seconds ? fmt::format("{:02}:{:02}:{:02}", second / 3600, second / 60 % 60, second % 60)
                                        : fmt::format("{:02}:{:02}", second / 3600, second / 60 % 60);
  switch (style.kind) {
    case DateKind::kDate:
      return date_text;
    case DateKind::kTime:
      return time_text;
    default:
      return date_text + " " + time_text;
  }
}

struct Styles {
  std::vector<DateStyle> dates;
  bool date1904 = false;
};

// Zero-based column of a reference such as "BC12"; nothing when it has no letters.
std::optional<std::size_t> column_of(std::string_view ref) {
  std::size_t column = 0;
  std::size_t letters = 0;
  for (char c : ref) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    column = column * 26 + static_cast<std::size_t>(c - 'A' + 1);
    if (column > kMaxColumns) return std::nullopt;
    ++letters;
  }
  if (letters == 0) return std::nullopt;
  return column - 1;
}

std::string cell_text(pugi::xml_node c, const std::vector<std::string>& shared, const Styles& styles) {
  std::string_view type = attribute_named(c, "t");
  std::string value = child_named(c, "v").text().get();
  if (type == "s") {
    char* end = nullptr;
    unsigned long index = std::strtoul(value.c_str(), &end, 10);
    return !value.empty() && *end == '\0' && index < shared.size() ? shared[index] : std::string();
  }
  if (type == "inlineStr") return item_text(child_named(c, "is"));
  if (type == "b") return value == "1" ? "TRUE" : value == "0" ? "FALSE" : value;
  if (type.empty() || type == "n") {
    const auto format = static_cast<std::size_t>(c.attribute("s").as_uint(0));
    if (format < styles.dates.size() && styles.dates[format].kind != DateKind::kNumber) {
      if (auto shown = format_serial(value, styles.dates[format], styles.date1904)) return *shown;
    }
  }
  return value;
}

// Calls visit(column, text) for every cell of a row that has a position on the sheet.
template <class Visit>
void for_each_cell(pugi::xml_node row, const std::vector<std::string>& shared, const Styles& styles, Visit visit) {
  std::size_t next = 0;
  for (pugi::xml_node c : row.children()) {
    if (local_name(c) != "c") continue;
    std::size_t at = column_of(attribute_named(c, "r")).value_or(next);
    next = at + 1;
    if (at < kMaxColumns) visit(at, cell_text(c, shared, styles));
  }
}

// Two passes over the rows: the first finds the table's width, the second
// writes it row by row, so only one row is ever held as text.
void add_sheet(const Package& package, std::string_view part, const std::vector<std::string>& shared,
               const Styles& styles, Output& out) {
  auto xml = parse_part(required_part(package, part), part);
  pugi::xml_node data = child_named(child_named(*xml, "worksheet"), "sheetData");
  std::size_t width = 0;
  for (pugi::xml_node row : data.children()) {
    if (local_name(row) != "row") continue;
    for_each_cell(row, shared, styles, [&](std::size_t at, const std::string& text) {
      if (!text::trim_white_space(text).empty()) width = std::max(width, at + 1);
    });
  }
  if (width == 0) return;
  bool header = true;
  std::vector<std::string> line;
  for (pugi::xml_node row : data.children()) {
    if (local_name(row) != "row") continue;
    line.assign(width, std::string());
    bool any = false;
    for_each_cell(row, shared, styles, [&](std::size_t at, const std::string& text) {
      if (at >= width) return;
      line[at] = escape_cell(text);
      any = any || !line[at].empty();
    });
    if (!any) continue;
    out.markdown.line(table_row(&line, width));
    if (header) out.markdown.line(table_row(nullptr, width));
    header = false;
  }
  out.markdown.append("\n");
}

}  // namespace

void convert_xlsx(const Package& package, Output& out) {
  auto xml = parse_part(required_part(package, kWorkbookPart), kWorkbookPart);
  Relationships rels = read_relationships(package, kWorkbookPart);
  std::vector<std::string> shared = read_shared_strings(package, rels);
  pugi::xml_node workbook = child_named(*xml, "workbook");
  const std::string_view date1904 = attribute_named(child_named(workbook, "workbookPr"), "date1904");
  const Styles styles{read_date_styles(package, rels), date1904 == "1" || date1904 == "true"};
  unsigned number = 0;
  for (pugi::xml_node sheet : child_named(workbook, "sheets").children()) {
    if (local_name(sheet) != "sheet") continue;
    ++number;
    std::string title = escape_cell(attribute_named(sheet, "name"));
    if (title.empty()) title = "工作表 " + std::to_string(number);
    out.markdown.block("## " + title);
    auto rel = rels.find(prefixed_attribute(sheet, "id"));
    if (rel == rels.end() || rel->second.external || !relationship_is(rel->second, "worksheet")) continue;
    add_sheet(package, rel->second.target, shared, styles, out);
  }
}

}  // namespace quillora::document_converter
