// Office documents (DOCX, PPTX, XLSX) to Markdown.
//
// Each converter reads the parts it needs from the package and appends the
// document to out.markdown, writing embedded pictures through out.assets.
// Layout the caller relies on:
// - DOCX: headings "#" to "######", paragraphs, "-" and "1." lists, tables
//   with a header row, links, images; never a slide or sheet heading.
// - PPTX: each slide opens with the line "## 第 <n> 张幻灯片", n counting from
//   1 in presentation order; the slide title follows as "### <title>"; speaker
//   notes follow the line "Notes:".
// - XLSX: each sheet opens with "## <sheet name>" and holds one table; no
//   other line starts with "## ".
// A part missing from the package, or one that fails to parse, is an error
// (quillora::Error with the Chinese reason).
#pragma once

#include <functional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "document_converter/assets.h"
#include "document_converter/markdown.h"
#include "document_converter/package.h"

namespace quillora::document_converter {

struct Output {
  MarkdownBuffer markdown;
  AssetStore assets;
  Warnings warnings;
};

enum class OfficeFormat { docx, pptx, xlsx };

// Which ZIP entries the converters read: XML parts, relationships, media.
bool office_entry_wanted(std::string_view name);

void convert_office(OfficeFormat format, const Package& package, Output& out);

void convert_docx(const Package& package, Output& out);
void convert_pptx(const Package& package, Output& out);
void convert_xlsx(const Package& package, Output& out);

// Shared by the three: the bytes of a required part, or the error naming it.
const std::string& required_part(const Package& package, std::string_view name);
// A Markdown table from the <tr> rows and <tc> cells of a DOCX or slide
// table; fill_cell puts a cell's paragraphs into one Inline, each ended by
// a line feed, and the cell is written on one line.
std::string office_table(pugi::xml_node tbl, const std::function<void(pugi::xml_node tc, Inline& cell)>& fill_cell);

}  // namespace quillora::document_converter
