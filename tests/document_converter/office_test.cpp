// The Office converters on small packages built here, read through the
// package reader as the program reads them.
#include "document_converter/office.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/document_fixtures.h"

namespace quillora::document_converter {
namespace {

using ::testing::HasSubstr;
using testing::ZipEntry;

// Takes the entries through the whole path: zip them, read the archive back with the office entry
// filter, convert, and return the Markdown alone. An entry the filter turns down never reaches the
// converter, and an Error from either step fails the calling test.
std::string convert(OfficeFormat format, const std::vector<ZipEntry>& entries) {
  Output out;
  convert_office(format, read_package(testing::zip_archive(entries), office_entry_wanted), out);
  return out.markdown.text;
}

// The notes and styles parts below are complete XML parts of their own, so each root element has
// to declare the w prefix itself.
constexpr const char* kWordNs = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

// The text goes into the XML as it is, so callers must pass text without '<' or '&'. The space
// attribute marks the leading blank of runs such as " and more" as part of the text.
std::string run_text(const std::string& text) { return "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>"; }
std::string paragraph(const std::string& inner) { return "<w:p>" + inner + "</w:p>"; }

TEST(DocxConversion, FootnotesAndEndnotesFollowTheTextNumberedAsCited) {
  // Footnotes and endnotes share one count, in the order they are first cited: footnote 2 becomes
  // [1], endnote 1 becomes [2], and the later citation of footnote 2 shows [1] again. Footnote 9
  // has no entry in the notes part.
  const std::string body = paragraph(run_text("Claim") + "<w:r><w:footnoteReference w:id=\"2\"/></w:r>" +
                                     run_text(" and more") + "<w:r><w:endnoteReference w:id=\"1\"/></w:r>") +
                           paragraph(run_text("Again") + "<w:r><w:footnoteReference w:id=\"2\"/></w:r>" +
                                     "<w:r><w:footnoteReference w:id=\"9\"/></w:r>");
  // The two separator notes carry a type and must not show up in the output, nor take a number. In
  // the real note, footnoteRef adds no text because the converter writes the number itself, and
  // the second paragraph follows after a single newline.
  const std::string footnotes =
      std::string("<w:footnotes ") + kWordNs + ">" +
      "<w:footnote w:type=\"separator\" w:id=\"-1\">" + paragraph(run_text("----")) + "</w:footnote>" +
      "<w:footnote w:type=\"continuationSeparator\" w:id=\"0\">" + paragraph(run_text("--")) + "</w:footnote>" +
      "<w:footnote w:id=\"2\">" + paragraph("<w:r><w:footnoteRef/></w:r>" + run_text(" See the ") +
                                           "<w:hyperlink r:id=\"rIdWeb\">" + run_text("archive") + "</w:hyperlink>") +
      paragraph(run_text("second paragraph")) + "</w:footnote></w:footnotes>";
  const std::string endnotes = std::string("<w:endnotes ") + kWordNs + "><w:endnote w:id=\"1\">" +
                               paragraph("<w:r><w:endnoteRef/></w:r>" + run_text("Closing remark")) +
                               "</w:endnote></w:endnotes>";
  // Targets are relative to the folder of the main document part, so these lead to the word/
  // entries added below. The shortened types are enough because the last segment decides the kind.
  const std::string rels =
      "<Relationship Id=\"rIdFoot\" Type=\"x/footnotes\" Target=\"footnotes.xml\"/>"
      "<Relationship Id=\"rIdEnd\" Type=\"x/endnotes\" Target=\"endnotes.xml\"/>";
  // rIdWeb is defined here and not among the document's relationships, so the link comes out only
  // if the id is looked up in the relationships of the part that holds it.
  const std::string footnote_rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rIdWeb\" Type=\"x/hyperlink\" Target=\"https://example.com/src\" TargetMode=\"External\"/>"
      "</Relationships>";
  const std::string markdown =
      convert(OfficeFormat::docx, testing::docx_package(body, rels,
                                                        {{"word/footnotes.xml", footnotes},
                                                         {"word/endnotes.xml", endnotes},
                                                         {"word/_rels/footnotes.xml.rels", footnote_rels}}));
  // A reference to a note that is not there shows nothing; a second
  // reference to one note keeps its number.
  EXPECT_EQ(markdown,
            "Claim\\[1\\] and more\\[2\\]\n\n"
            "Again\\[1\\]\n\n"
            "\\[1\\] See the [archive](<https://example.com/src>)\nsecond paragraph\n\n"
            "\\[2\\] Closing remark\n\n");
}

// A heading paragraph stays a heading however its style is named: by the
// styles part, by a style based on a heading, or by the built-in style id
// alone when the package has no styles part for it.
TEST(DocxConversion, HeadingStylesByNameBaseOrBuiltInId) {
  // The body paragraph after the heading shows that the style of one paragraph does not carry over
  // to the next.
  const auto heading_first = [](const std::string& style) {
    return paragraph("<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>" + run_text("Annual report")) +
           paragraph(run_text("Body text."));
  };
  // The first style has an id that says nothing in English and is known by its name "heading 1".
  // The second has a name of its own and becomes a heading only by following basedOn to the first.
  const std::string styles =
      std::string("<w:styles ") + kWordNs + ">" +
      "<w:style w:type=\"paragraph\" w:styleId=\"berschrift1\"><w:name w:val=\"heading 1\"/></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"ReportHead\"><w:name w:val=\"Report Head\"/>"
      "<w:basedOn w:val=\"berschrift1\"/></w:style></w:styles>";
  // The flag tells whether the styles part is added. Heading1 goes without it, which leaves the id
  // as the sole hint.
  const std::pair<std::string, bool> cases[] = {{"berschrift1", true}, {"ReportHead", true}, {"Heading1", false}};
  for (const auto& [style, with_styles] : cases) {
    std::vector<ZipEntry> extra;
    if (with_styles) extra.push_back({"word/styles.xml", styles});
    EXPECT_EQ(convert(OfficeFormat::docx, testing::docx_package(heading_first(style), {}, extra)),
              "# Annual report\n\nBody text.\n\n")
        << style;
  }
}

TEST(DocxConversion, MergedAndSkippedGridColumnsKeepTheRestOfTheRowInPlace) {
  const auto cell = [](const std::string& text, const std::string& props = {}) {
    return "<w:tc>" + (props.empty() ? "" : "<w:tcPr>" + props + "</w:tcPr>") + paragraph(run_text(text)) + "</w:tc>";
  };
  // Each row covers four grid columns: 2 + 1 + 1 in the first, four single cells in the second,
  // and one skipped column, one cell and a span of 2 in the third.
  const std::string body = "<w:tbl>"
                           "<w:tr>" + cell("wide", "<w:gridSpan w:val=\"2\"/>") + cell("c") + cell("d") + "</w:tr>"
                           "<w:tr>" + cell("1") + cell("2") + cell("3") + cell("4") + "</w:tr>"
                           "<w:tr><w:trPr><w:gridBefore w:val=\"1\"/></w:trPr>" + cell("x") +
                           cell("yz", "<w:gridSpan w:val=\"2\"/>") + "</w:tr>"
                           "</w:tbl>";
  // A span fills its first column and leaves the others empty, and a skipped column becomes an
  // empty cell. Without these fillers "c" would land under column 2 and "x" under column 1.
  EXPECT_EQ(convert(OfficeFormat::docx, testing::docx_package(body)),
            "| wide |  | c | d |\n| --- | --- | --- | --- |\n| 1 | 2 | 3 | 4 |\n|  | x | yz |  |\n\n");
}

TEST(XlsxConversion, DateAndTimeFormatsShowTheirValueNotTheSerialNumber) {
  // A cell's s attribute is an index into cellXfs, not a format id: style 1 means format 14, style
  // 2 means 164 and style 7 means 167. Formats 14, 20 and 22 are built in and so have no numFmt
  // entry. The scientific format is there because its letter E must not be taken for part of a
  // date.
  const std::string styles =
      "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<numFmts count=\"4\">"
      "<numFmt numFmtId=\"164\" formatCode=\"yyyy&quot;年&quot;m&quot;月&quot;d&quot;日&quot;\"/>"
      "<numFmt numFmtId=\"165\" formatCode=\"[h]:mm\"/>"
      "<numFmt numFmtId=\"166\" formatCode=\"0.00E+00\"/>"
      "<numFmt numFmtId=\"167\" formatCode=\"[Red]mm:ss;&quot;day&quot;\"/>"
      "</numFmts><cellXfs count=\"8\">"
      "<xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/><xf numFmtId=\"22\"/>"
      "<xf numFmtId=\"20\"/><xf numFmtId=\"165\"/><xf numFmtId=\"166\"/><xf numFmtId=\"167\"/>"
      "</cellXfs></styleSheet>";
  const auto number = [](const std::string& ref, int style, const std::string& value) {
    return "<c r=\"" + ref + "\" s=\"" + std::to_string(style) + "\"><v>" + value + "</v></c>";
  };
  // Shared string 0 is "when", the one string handed to the package below.
  const std::string header = "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>";
  // Serials count days, with the time as the fraction: 45356.75 is 18:00 on 2024-03-05, 1.5 days
  // under [h] is 36:00, and 0.0010416666666666667 of a day is 90 seconds. B2 has a fraction too,
  // but its format has no time part, so the date stands alone. K2 and L2 carry a date style
  // without holding a number, and their text must come through unchanged.
  const std::string row = "<row r=\"2\">" + number("A2", 1, "45356") + number("B2", 2, "45356.5") +
                          number("C2", 3, "45356.75") + number("D2", 4, "0.5") + number("E2", 5, "1.5") +
                          number("F2", 6, "45356") + number("G2", 0, "45356") + number("H2", 1, "59") +
                          number("I2", 1, "61") + number("J2", 7, "0.0010416666666666667") +
                          number("K2", 1, "not a number") + "<c r=\"L2\" s=\"1\" t=\"s\"><v>0</v></c></row>";
  std::vector<ZipEntry> book = testing::xlsx_package({{"S", header + row}}, {"when"}, styles);
  // Serial 59 is 28 February 1900 and 61 is 1 March, since the 1900 system gives 60 to a 29
  // February that did not exist. A plain day count from one fixed start would be off by one on one
  // side of that gap.
  EXPECT_THAT(convert(OfficeFormat::xlsx, book),
              HasSubstr("| 2024-03-05 | 2024-03-05 | 2024-03-05 18:00 | 12:00 | 36:00 | 45356 | 45356 | 1900-02-28 "
                        "| 1900-03-01 | 00:01:30 | not a number | when |"));

  // The 1904 date system counts from 1 January 1904.
  for (ZipEntry& entry : book) {
    if (entry.name != "xl/workbook.xml") continue;
    // Changes the same book in place, so this has to come after the check above. The workbook part
    // must contain "<sheets>", or replace would throw for a position out of range.
    entry.data.replace(entry.data.find("<sheets>"), 8, "<workbookPr date1904=\"1\"/><sheets>");
  }
  // The same serials land 1,462 days later than under the 1900 system, which moves 2024-03-05 to
  // 2028-03-06.
  EXPECT_THAT(convert(OfficeFormat::xlsx, book), HasSubstr("| 2028-03-06 | 2028-03-06 | 2028-03-06 18:00 |"));
}

TEST(PptxConversion, ADeckOfThousandsOfSlidesIsReadInFull) {
  // Each slide brings its part and its relationships part: past 10,000 entries.
  constexpr std::size_t kSlides = 5000;
  std::vector<testing::SlideFixture> slides(kSlides);
  // Runs with the default package limits, so it fails if the entry cap is set too low for a deck
  // of this size. Storing the entries keeps the compression ratio out of the matter.
  const Package package =
      read_package(testing::zip_archive(testing::pptx_package(slides), testing::ZipMethod::store), office_entry_wanted);
  // Both entries of each slide have to pass the filter to get beyond 10,000; the check on the last
  // slide then shows that reading did not stop early.
  EXPECT_GT(package.entries.size(), 2 * kSlides);
  EXPECT_NE(find_entry(package, "ppt/slides/slide5000.xml"), nullptr);
}

}  // namespace
}  // namespace quillora::document_converter
