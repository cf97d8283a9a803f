// XLSX: the sheets of xl/workbook.xml in their order, each as one table.
#include <map>
#include <string>
#include <vector>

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

using Row = std::map<std::size_t, std::string>;

void add_sheet(const Package& package, std::string_view part, const std::vector<std::string>& shared, Output& out) {
  auto xml = parse_part(required_part(package, part), part);
  std::vector<Row> rows;
  std::size_t width = 0;
  for (pugi::xml_node row : child_named(child_named(*xml, "worksheet"), "sheetData").children()) {
    if (local_name(row) != "row") continue;
    Row cells;
    std::size_t next = 0;
    for (pugi::xml_node c : row.children()) {
      if (local_name(c) != "c") continue;
      std::optional<std::size_t> column = column_of(attribute_named(c, "r"));
      std::size_t at = column.value_or(next);
      next = at + 1;
      if (at >= kMaxColumns) continue;
      std::string text = escape_cell(cell_text(c, shared));
      if (text.empty()) continue;
      cells[at] = std::move(text);
      width = std::max(width, at + 1);
    }
    if (!cells.empty()) rows.push_back(std::move(cells));
  }
  if (rows.empty()) return;
  std::vector<std::string> line;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    line.assign(width, std::string());
    for (auto& [column, text] : rows[r]) line[column] = std::move(text);
    out.markdown.append(table_row(&line, width) + "\n");
    if (r == 0) out.markdown.append(table_row(nullptr, width) + "\n");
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
