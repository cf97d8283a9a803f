// XLSX: the sheets of xl/workbook.xml in their order, each as one table.
#include <string>
#include <vector>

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

std::string cell_text(pugi::xml_node c, const std::vector<std::string>& shared) {
  std::string_view type = attribute_named(c, "t");
  std::string value = child_named(c, "v").text().get();
  if (type == "s") {
    char* end = nullptr;
    unsigned long index = std::strtoul(value.c_str(), &end, 10);
    return !value.empty() && *end == '\0' && index < shared.size() ? shared[index] : std::string();
  }
  if (type == "inlineStr") return item_text(child_named(c, "is"));
  if (type == "b") return value == "1" ? "TRUE" : value == "0" ? "FALSE" : value;
  return value;
}

// Calls visit(column, text) for every cell of a row that has a position on the sheet.
template <class Visit>
void for_each_cell(pugi::xml_node row, const std::vector<std::string>& shared, Visit visit) {
  std::size_t next = 0;
  for (pugi::xml_node c : row.children()) {
    if (local_name(c) != "c") continue;
    std::size_t at = column_of(attribute_named(c, "r")).value_or(next);
    next = at + 1;
    if (at < kMaxColumns) visit(at, cell_text(c, shared));
  }
}

// Two passes over the rows: the first finds the table's width, the second
// writes it row by row, so only one row is ever held as text.
void add_sheet(const Package& package, std::string_view part, const std::vector<std::string>& shared, Output& out) {
  auto xml = parse_part(required_part(package, part), part);
  pugi::xml_node data = child_named(child_named(*xml, "worksheet"), "sheetData");
  std::size_t width = 0;
  for (pugi::xml_node row : data.children()) {
    if (local_name(row) != "row") continue;
    for_each_cell(row, shared, [&](std::size_t at, const std::string& text) {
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
    for_each_cell(row, shared, [&](std::size_t at, const std::string& text) {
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
  unsigned number = 0;
  for (pugi::xml_node sheet : child_named(child_named(*xml, "workbook"), "sheets").children()) {
    if (local_name(sheet) != "sheet") continue;
    ++number;
    std::string title = escape_cell(attribute_named(sheet, "name"));
    if (title.empty()) title = "工作表 " + std::to_string(number);
    out.markdown.block("## " + title);
    auto rel = rels.find(prefixed_attribute(sheet, "id"));
    if (rel == rels.end() || rel->second.external || !relationship_is(rel->second, "worksheet")) continue;
    add_sheet(package, rel->second.target, shared, out);
  }
}

}  // namespace quillora::document_converter
