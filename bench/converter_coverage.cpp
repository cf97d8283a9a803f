// Word coverage of the document converter: the share of the words an
// independent extractor finds in a document that the converter's Markdown
// keeps, part by part, over documents made here (a report with headers,
// footers, footnotes and comments; a deck with shapes, notes and a chart; a
// workbook; a PDF, measured against pdftotext). Not a timing benchmark.
//
// The extractor reads every XML part of the package with pugixml and takes
// the text of every element named t (w:t, a:t, a shared or inline string)
// and, in chart parts, v; a sheet's numeric cells count by their <v>. Words
// are runs of ASCII letters and digits (lower-cased) and single CJK
// characters. Coverage counts a word as many times as both sides hold it.
//
//   converter_coverage
#include <archive.h>
#include <archive_entry.h>
#include <pugixml.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/text.h"
#include "document_converter/office.h"
#include "document_converter/pdf.h"
#include "support/command_output.h"
#include "support/document_fixtures.h"
#include "support/temp_dir.h"

namespace {

using quillora::testing::command_output;

namespace dc = quillora::document_converter;
namespace fs = std::filesystem;
using quillora::testing::ZipEntry;

using Words = std::map<std::string, std::size_t>;

// Both sides of a comparison go through this function, so Markdown marks such as # and | fall away
// as separators and cannot lower a share. The decimal point separates too: "34.5" becomes the
// words "34" and "5". A letter outside ASCII but below U+2E80 also ends the run, so "café" counts
// as "caf".
Words words_of(std::string_view text) {
  Words out;
  std::string run;
  // The empty check matters because separators often follow one another; without it each further
  // one would count an empty word.
  const auto flush = [&] {
    if (!run.empty()) ++out[run];
    run.clear();
  };
  for (char32_t c : quillora::text::to_u32(quillora::text::lossy_utf8(text))) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      run += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      run += static_cast<char>(c - 'A' + 'a');
    } else if (c >= 0x2E80) {
      // The pending run is closed first, so "A1站" gives "a1" and then "站". The range is open
      // upwards from U+2E80, so full-width punctuation such as "。" and emoji count as words as
      // well.
      flush();
      ++out[quillora::text::to_utf8(std::u32string(1, c))];
    } else {
      flush();
    }
  }
  // Text that ends in a letter or digit has no separator after it; without this call its last word
  // would be lost.
  flush();
  return out;
}

// Sums occurrences, not distinct words: "tide tide low" is 3.
std::size_t total(const Words& w) {
  std::size_t n = 0;
  for (const auto& [word, count] : w) n += count;
  return n;
}

// The measure is one-sided and ignores order: words that only `found` holds cost nothing. With a
// reference of tide 3 and noon 1, and tide 2 and low 5 found, min(3, 2) = 2 of 4 words are kept, a
// share of 0.5.
double coverage(const Words& reference, const Words& found) {
  std::size_t kept = 0;
  for (const auto& [word, count] : reference) {
    const auto it = found.find(word);
    if (it != found.end()) kept += std::min(count, it->second);
  }
  // An empty reference would divide zero by zero. It gives 1.00 instead, so that share means
  // something only beside a word count above 0.
  return total(reference) == 0 ? 1.0 : static_cast<double>(kept) / static_cast<double>(total(reference));
}

// Walks the tree depth first in document order and appends to `out`. A matched element is not
// descended into, so its text is taken once. The space after each piece keeps neighbouring cells
// and paragraphs apart; it also means that a word split over two runs counts as two.
void collect(const pugi::xml_node& node, bool chart, bool sheet, std::string& out) {
  for (const pugi::xml_node child : node.children()) {
    // Drops the namespace prefix, so that "w:t", "a:t" and a plain "t" all compare as "t".
    std::string_view name = child.name();
    if (const auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    // A cell of type s holds an index into the shared strings, not text: counting its <v>0</v>
    // would add a word "0" where the sheet shows "Site". An inlineStr cell keeps its text in a
    // nested t, which the recursion reaches. A cell without the attribute, or of another type,
    // counts by its <v>.
    const bool numeric_cell = sheet && name == "c" && std::string_view(child.attribute("t").value()) != "s" &&
                              std::string_view(child.attribute("t").value()) != "inlineStr";
    if (name == "t" || (chart && name == "v")) {
      out += child.text().get();
      out += ' ';
    } else if (numeric_cell) {
      // pugixml returns an empty handle for a missing child and empty text for that, so a cell
      // without a value adds only the space.
      out += child.child("v").text().get();
      out += ' ';
    } else {
      collect(child, chart, sheet, out);
    }
  }
}

// The extractor's text of the parts whose names pass `part`.
std::string extracted(const std::vector<ZipEntry>& entries, const std::function<bool(std::string_view)>& part) {
  std::string out;
  for (const ZipEntry& e : entries) {
    // Relationship parts end in .rels and are passed over here, before the caller's filter is
    // asked.
    if (!e.name.ends_with(".xml") || !part(e.name)) continue;
    pugi::xml_document doc;
    // A part that does not parse adds no words, which shrinks the reference instead of stopping
    // the run; watch the word count after editing a fixture.
    if (!doc.load_buffer(e.data.data(), e.data.size())) continue;
    collect(doc, e.name.find("/charts/") != std::string::npos, e.name.find("/worksheets/") != std::string::npos, out);
  }
  return out;
}

// The converter gets the same entries the extractor reads directly, but packed as a ZIP, so
// package reading is measured along with the conversion.
std::string converted(dc::OfficeFormat format, const std::vector<ZipEntry>& entries) {
  dc::Output out;
  dc::convert_office(format, dc::read_package(quillora::testing::zip_archive(entries), dc::office_entry_wanted), out);
  return out.markdown.text;
}

constexpr const char* kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
                           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
constexpr const char* kRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// The target is relative to the folder of the part that owns the relationship: "header1.xml"
// beside the document, "../charts/chart1.xml" from a slide.
std::string rel(const std::string& id, const std::string& type, const std::string& target) {
  return "<Relationship Id=\"" + id + "\" Type=\"" + kRelType + type + "\" Target=\"" + target + "\"/>";
}
// The text goes in unescaped, so it must not hold & or <. `props` stands before the run because
// w:pPr has to be the first child of its paragraph.
std::string p(const std::string& text, const std::string& props = {}) {
  return "<w:p>" + props + "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}

std::vector<ZipEntry> report_docx() {
  const std::string body =
      p("Quarterly field report", "<w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr>") +
      p("The survey covered tidal pools along the northern shore during the spring low tides.") +
      "<w:p><w:r><w:t>Water samples were taken at dawn</w:t></w:r><w:r><w:footnoteReference w:id=\"2\"/></w:r>"
      "<w:commentRangeStart w:id=\"0\"/><w:r><w:t xml:space=\"preserve\"> and again at noon.</w:t></w:r>"
      "<w:commentRangeEnd w:id=\"0\"/><w:r><w:commentReference w:id=\"0\"/></w:r></w:p>" +
      "<w:tbl><w:tr><w:tc>" + p("Site") + "</w:tc><w:tc>" + p("Salinity") + "</w:tc></w:tr><w:tr><w:tc>" +
      p("North cove") + "</w:tc><w:tc>" + p("34.5") + "</w:tc></w:tr></w:tbl>" +
      p("潮间带观察记录显示退潮后生物活动增加。") +
      "<w:sectPr><w:headerReference w:type=\"default\" r:id=\"rIdH1\"/><w:headerReference w:type=\"first\" "
      "r:id=\"rIdH2\"/><w:headerReference w:type=\"even\" r:id=\"rIdH3\"/><w:footerReference w:type=\"default\" "
      "r:id=\"rIdF1\"/><w:titlePg/></w:sectPr>";
  const auto part = [](const std::string& root, const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:" + root + " " + kW + ">" + inner + "</w:" + root + ">";
  };
  // The rIdH and rIdF ids must equal the r:id values in the body's w:sectPr. The footnote and the
  // comment are tied to their marks by w:id instead, 2 and 0.
  const std::string rels = rel("rIdH1", "header", "header1.xml") + rel("rIdH2", "header", "header2.xml") +
                           rel("rIdH3", "header", "header3.xml") + rel("rIdF1", "footer", "footer1.xml") +
                           rel("rIdFoot", "footnotes", "footnotes.xml") + rel("rIdCom", "comments", "comments.xml");
  return quillora::testing::docx_package(
      body, rels,
      {{"word/header1.xml", part("hdr", p("Coastal Survey Institute confidential draft"))},
       {"word/header2.xml", part("hdr", p("First page letterhead Marine Station"))},
       {"word/header3.xml", part("hdr", p("Even page running title"))},
       {"word/footer1.xml", part("ftr", p("Prepared by the field team 海岸调查组"))},
       {"word/footnotes.xml",
        part("footnotes", "<w:footnote w:id=\"2\">" + p("Samples stored at four degrees") + "</w:footnote>")},
       {"word/comments.xml", part("comments", "<w:comment w:id=\"0\" w:author=\"Lin\">" +
                                                  p("Check the noon timing against the tide table") +
                                                  "</w:comment>")}});
}

std::vector<ZipEntry> deck_pptx() {
  const auto shape = [](int id, const std::string& text) {
    return "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) +
           "\" name=\"Text\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:txBody><a:p><a:r><a:t>" + text +
           "</a:t></a:r></a:p></p:txBody></p:sp>";
  };
  // The frame holds no words of its own; they lie in the chart part, reached through rIdChart,
  // which must match the relationship given with the second slide.
  const std::string chart_frame =
      "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"9\" name=\"Chart\"/><p:cNvGraphicFramePr/><p:nvPr/>"
      "</p:nvGraphicFramePr><a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/chart\">"
      "<c:chart xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" r:id=\"rIdChart\"/>"
      "</a:graphicData></a:graphic></p:graphicFrame>";
  // The extractor finds 11 words here: three in the title, two in the series name, three
  // categories and three values.
  const std::string chart =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><c:chartSpace "
      "xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><c:chart><c:title><c:tx><c:rich><a:p><a:r>"
      "<a:t>Visitors by season</a:t></a:r></a:p></c:rich></c:tx></c:title><c:plotArea><c:barChart><c:ser>"
      "<c:tx><c:strRef><c:strCache><c:pt idx=\"0\"><c:v>Weekend visitors</c:v></c:pt></c:strCache></c:strRef></c:tx>"
      "<c:cat><c:strRef><c:strCache><c:pt idx=\"0\"><c:v>Spring</c:v></c:pt><c:pt idx=\"1\"><c:v>Summer</c:v></c:pt>"
      "<c:pt idx=\"2\"><c:v>Autumn</c:v></c:pt></c:strCache></c:strRef></c:cat><c:val><c:numRef><c:numCache>"
      "<c:pt idx=\"0\"><c:v>120</c:v></c:pt><c:pt idx=\"1\"><c:v>340</c:v></c:pt><c:pt idx=\"2\"><c:v>95</c:v></c:pt>"
      "</c:numCache></c:numRef></c:val></c:ser></c:barChart></c:plotArea></c:chart></c:chartSpace>";
  return quillora::testing::pptx_package(
      {{shape(2, "Shoreline outreach plan") + shape(3, "Volunteer guides lead weekend walks"), "Mention the tide times",
        ""},
       {shape(2, "Visitor numbers") + chart_frame, "",
        rel("rIdChart", "chart", "../charts/chart1.xml")}},
      {{"ppt/charts/chart1.xml", chart}});
}

// The <v> of each t="s" cell indexes the list at the end, so 2 is "North cove" and 3 is "北湾".
// Reordering that list changes what the cells say.
std::vector<ZipEntry> book_xlsx() {
  return quillora::testing::xlsx_package(
      {{"Samples", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>"
                   "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>2</v></c><c r=\"B2\"><v>34.5</v></c></row>"},
       {"站点", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>3</v></c><c r=\"B1\"><v>12</v></c></row>"}},
      {"Site", "Salinity", "North cove", "北湾"});
}

// The reference is usually one part, but the Markdown is the whole document's, so a word kept from
// elsewhere counts. If the DOCX comment were dropped and the body kept, "the" twice and "noon"
// would still match: 3 of 8 words, about 0.38 rather than 0.
void row(const char* label, const std::string& reference, const std::string& markdown) {
  const Words ref = words_of(reference);
  std::printf("| %s | %zu | %.2f |\n", label, total(ref), coverage(ref, words_of(markdown)));
}

}  // namespace

int main() {
  std::printf("| part | extractor's words | share in the converter's Markdown |\n| --- | --- | --- |\n");
  const auto report = report_docx();
  const std::string report_md = converted(dc::OfficeFormat::docx, report);
  row("DOCX body, table and footnote", extracted(report, [](std::string_view n) {
        return n == "word/document.xml" || n == "word/footnotes.xml";
      }), report_md);
  row("DOCX headers and footers (default, first, even)", extracted(report, [](std::string_view n) {
        return n.starts_with("word/header") || n.starts_with("word/footer");
      }), report_md);
  row("DOCX comments", extracted(report, [](std::string_view n) { return n == "word/comments.xml"; }), report_md);
  // Stricter on shared words than the rows above: a word that occurs in several parts must now be
  // kept as many times as they hold it together.
  row("DOCX whole", extracted(report, [](std::string_view) { return true; }), report_md);

  const auto deck = deck_pptx();
  const std::string deck_md = converted(dc::OfficeFormat::pptx, deck);
  row("PPTX shapes and notes", extracted(deck, [](std::string_view n) {
        return n.starts_with("ppt/slides/") || n.starts_with("ppt/notesSlides/");
      }), deck_md);
  row("PPTX chart (title, series, categories, values)",
      extracted(deck, [](std::string_view n) { return n.starts_with("ppt/charts/"); }), deck_md);

  const auto book = book_xlsx();
  // All parts are read because the sheets carry only numbers and indexes; the cell strings lie in
  // a part of their own.
  row("XLSX cells", extracted(book, [](std::string_view) { return true; }), converted(dc::OfficeFormat::xlsx, book));

  quillora::testing::TempDir dir;
  const fs::path pdf = dir / "pages.pdf";
  const std::string bytes = quillora::testing::minimal_pdf({"Tide table for March", "Low water at 06 12"});
  quillora::testing::write_file(pdf, bytes);
  dc::Output pdf_out;
  dc::convert_pdf(bytes, pdf_out);
  // The "-" sends pdftotext's text to standard output. The file holds the same bytes that
  // convert_pdf was given, and it must be written before this command runs.
  row("PDF text (reference: pdftotext)", command_output("pdftotext '" + pdf.string() + "' -"), pdf_out.markdown.text);
  return 0;
}
