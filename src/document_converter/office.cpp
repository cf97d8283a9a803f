#include "document_converter/office.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/error.h"
#include "document_converter/xml.h"

namespace quillora::document_converter {

bool office_entry_wanted(std::string_view name) {
  return name.ends_with(".xml") || name.ends_with(".rels") || name.find("/media/") != std::string_view::npos;
}

void convert_office(OfficeFormat format, const Package& package, Output& out) {
  switch (format) {
    case OfficeFormat::docx:
      convert_docx(package, out);
      return;
    case OfficeFormat::pptx:
      convert_pptx(package, out);
      return;
    case OfficeFormat::xlsx:
      convert_xlsx(package, out);
      return;
  }
}

const std::string& required_part(const Package& package, std::string_view name) {
  const std::string* bytes = find_entry(package, name);
  if (bytes == nullptr) throw Error("文档缺少必需的部分：" + std::string(name));
  return *bytes;
}

namespace {

// Word tables have at most 63 columns; a larger span is taken as that.
constexpr std::size_t kMaxGridColumns = 63;

// The grid columns a DOCX property (w:gridSpan, w:gridBefore) names; 0 when absent or unreadable.
std::size_t grid_count(pugi::xml_node properties, std::string_view property) {
  std::string_view value = attribute_named(child_named(properties, property), "val");
  std::size_t count = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
  if (error != std::errc() || end != value.data() + value.size()) return 0;
  return std::min(count, kMaxGridColumns);
}

}  // namespace

std::string office_table(pugi::xml_node tbl, const std::function<void(pugi::xml_node tc, Inline& cell)>& fill_cell) {
  std::vector<std::vector<std::string>> rows;
  for (pugi::xml_node tr : tbl.children()) {
    if (local_name(tr) != "tr") continue;
    std::vector<std::string>& row = rows.emplace_back();
    // Grid columns a DOCX row leaves out before its first cell, and the
    // columns a merged cell covers, stay as empty cells so the rest of the
    // row keeps its place. (Slide tables write the covered cells themselves.)
    row.resize(grid_count(child_named(tr, "trPr"), "gridBefore"));
    for (pugi::xml_node tc : tr.children()) {
      if (local_name(tc) != "tc") continue;
      Inline cell;
      fill_cell(tc, cell);
      row.push_back(escape_pipes(cell.render_line()));
      const std::size_t span = grid_count(child_named(tc, "tcPr"), "gridSpan");
      if (span > 1) row.resize(row.size() + span - 1);
    }
  }
  return table(rows);
}

}  // namespace quillora::document_converter
