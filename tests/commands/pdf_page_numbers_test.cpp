/*
 * Builds small PDFs as strings, passes them to add_page_numbers and reads the result back with
 * poppler's command line tools. pdf_of lays numbered object bodies out as a whole file, stream
 * wraps page content, and three_pages uses both to make a nested page tree. One test saves the
 * numbered file in a temporary folder and compares the text of each page and of the number band.
 * The other alters copies of the same PDF without changing their length and looks at the error
 * text, so it runs no tool.
 */
#include "export/pdf_page_numbers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>

#include "core/error.h"
#include "support/command_output.h"
#include "support/temp_dir.h"

namespace quillora::exports::pdf {
namespace {

using quillora::testing::command_output;

namespace fs = std::filesystem;

// A PDF with a classic table from numbered object bodies.
std::string pdf_of(const std::map<int, std::string>& objects, int root) {
  std::string out = "%PDF-1.5\n%\xB5\xED\xAE\xFB\n";
  std::map<int, std::size_t> offsets;
  for (const auto& [num, body] : objects) {
    // The offset is taken before the object is appended, so it points at the first digit of "N 0
    // obj", where a table entry must point.
    offsets[num] = out.size();
    out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
  }
  // Entry 0 counts too, so size is the highest number plus one: three_pages ends at 13 and gets
  // 14. The map must not be empty, since rbegin is dereferenced.
  const int size = objects.rbegin()->first + 1;
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(size) + "\n0000000000 65535 f \n";
  for (int i = 1; i < size; ++i) {
    char line[32];
    // Each entry is exactly 20 bytes, counting the space before the line feed. A number with no
    // object, such as 6 in three_pages, gets a free entry so that later entries keep their place.
    if (offsets.contains(i)) std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[i]);
    else std::snprintf(line, sizeof line, "0000000000 65535 f \n");
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(size) + " /Root " + std::to_string(root) + " 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string stream(const std::string& data) {
  // Length counts the data alone; the line feed before endstream is not part of it.
  return "<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// Pages in a nested tree, with resources and contents written each way a
// writer may: own or inherited, inline or by reference, one stream or an
// array (itself behind a reference).
std::string three_pages() {
  return pdf_of(
      {
          {1, "<< /Type /Catalog /Pages 2 0 R >>"},
          {2, "<< /Type /Pages /Kids [ 3 0 R 11 0 R ] /Count 3 /MediaBox [ 0 0 595.28 841.89 ]\n"
              "   /Resources << /Font << /F1 8 0 R >> >> >>"},
          {3, "<< /Type /Page % 1\n /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Resources 5 0 R /Contents 7 0 R >>"},
          {4, "<< /Type /Page /Parent 11 0 R /Contents [ 10 0 R ] >>"},
          {5, "<< /Font << /F1 8 0 R >> /ExtGState << /a0 << /CA 1 /ca 1 >> >> >>"},
          {7, stream("BT /F1 12 Tf 72 720 Td (Hello page) Tj ET")},
          {8, "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding /WinAnsiEncoding >>"},
          {9, "<< /Type /Page /Parent 11 0 R /Resources << /Font 12 0 R >> /Contents 13 0 R >>"},
          {10, stream("1 0 0 -1 0 841.89 cm BT /F1 12 Tf 1 0 0 -1 72 100 Tm (Second page) Tj ET")},
          {11, "<< /Type /Pages /Parent 2 0 R /Kids [ 4 0 R 9 0 R ] /Count 2 >>"},
          {12, "<< /F1 8 0 R >>"},
          {13, "[ 7 0 R ]"},
      },
      1);
}

TEST(PdfPageNumbers, EveryPageShowsItsNumberInTheBandAndKeepsItsText) {
  testing::TempDir dir;
  const fs::path file = dir / "numbered.pdf";
  std::ofstream(file, std::ios::binary) << add_page_numbers(three_pages(), 18, 5);
  // "rror" matches both "Error" and "error", and 2>&1 brings in what pdfinfo writes to stderr.
  EXPECT_EQ(command_output("pdfinfo '" + file.string() + "' 2>&1").find("rror"), std::string::npos)
      << command_output("pdfinfo '" + file.string() + "' 2>&1");
  // Pages 1 and 3 show the same words because object 9 reaches stream 7 through the array in
  // object 13.
  const char* own[] = {"Hello page", "Second page", "Hello page"};
  // The band: 5 mm above an 18 mm margin, in poppler's top-left points.
  const int band_top = static_cast<int>(841.89 - 23 * 72 / 25.4);
  for (int page = 1; page <= 3; ++page) {
    SCOPED_TRACE(page);
    const std::string range = " -f " + std::to_string(page) + " -l " + std::to_string(page) + " ";
    const std::string text = command_output("pdftotext" + range + "'" + file.string() + "' - 2>&1");
    EXPECT_NE(text.find(own[page - 1]), std::string::npos) << text;
    // 23 mm is about 65.2 points, so band_top is 776 and the crop covers 776 to 791. The body text
    // lies near 100 to 122 points from the top, so it cannot be taken for the number.
    const std::string band = command_output("pdftotext" + range + "-x 0 -y " + std::to_string(band_top) +
                                 " -W 596 -H 15 '" + file.string() + "' - 2>&1");
    EXPECT_EQ(band.substr(0, band.find('\n')), page_number_text(page, 3)) << band;
  }
  EXPECT_EQ(page_number_text(12, 340), "12 / 340");
}

TEST(PdfPageNumbers, FilesOfAnotherFormAreRefused) {
  const std::string pages = three_pages();
  // Returns the marker "(numbered)" when nothing was thrown, so a refusal is any other text.
  const auto error_of = [](const std::string& pdf) {
    try {
      add_page_numbers(pdf, 18, 5);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("(numbered)");
  };
  std::string stream_form = pages;
  // rfind with "0 " after the line feed picks the table heading and not startxref, which an offset
  // follows. Four letters replace four, so the offsets stay true.
  stream_form.replace(stream_form.rfind("xref\n0 "), 4, "XREF");
  EXPECT_NE(error_of(stream_form), "(numbered)");
  // A page tree that comes back to itself.
  std::string loop = pages;
  // The second child becomes object 2, the root of the tree, so a walk down from it meets itself
  // again.
  loop.replace(loop.find("[ 4 0 R 9 0 R ]"), 15, "[ 4 0 R 2 0 R ]");
  EXPECT_EQ(error_of(loop), "PDF structure: page tree loops");
  EXPECT_NE(error_of("not a pdf"), "(numbered)");
}

}  // namespace
}  // namespace quillora::exports::pdf
