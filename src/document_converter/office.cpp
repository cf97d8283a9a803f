#include "document_converter/office.h"

#include "core/error.h"
#include "document_converter/xml.h"

namespace quillora::document_converter {

bool office_entry_wanted(std::string_view name) {
  return name.ends_with(".xml") || name.ends_with(".rels") || name.find("/media/") != std::string_view::npos;
}

void convert_office(OfficeFormat format, const Package& package, Output& out) {
  switch (format) {
    case OfficeFormat::docx: convert_docx(package, out); return;
    case OfficeFormat::pptx: convert_pptx(package, out); return;
    case OfficeFormat::xlsx: convert_xlsx(package, out); return;
  }
}

const std::string& required_part(const Package& package, std::string_view name) {
  const std::string* bytes = find_entry(package, name);
  if (bytes == nullptr) throw Error("文档缺少必需的部分：" + std::string(name));
  return *bytes;
}

std::string plain_text(pugi::xml_node node) {
  std::string out;
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (local_name(child) == "t")
      out += child.text().get();
    else
      out += plain_text(child);
  }
  return out;
}

}  // namespace quillora::document_converter
