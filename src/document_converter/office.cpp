#include "document_converter/office.h"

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

std::string office_table(pugi::xml_node tbl, const std::function<void(pugi::xml_node tc, Inline& cell)>& fill_cell) {
  std::vector<std::vector<std::string>> rows;
  for (pugi::xml_node tr : tbl.children()) {
    if (local_name(tr) != "tr") continue;
    std::vector<std::string>& row = rows.emplace_back();
    for (pugi::xml_node tc : tr.children()) {
      if (local_name(tc) != "tc") continue;
      Inline cell;
      fill_cell(tc, cell);
      row.push_back(escape_pipes(cell.render_line()));
    }
  }
  return table(rows);
}

}  // namespace quillora::document_converter
