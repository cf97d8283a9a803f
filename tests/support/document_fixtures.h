// Office and PDF files built inside tests: ZIP packages written with
// libarchive from XML strings, and a hand-written PDF with text pages.
// Nothing here is copied from elsewhere; every fixture is made from scratch.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quillora::testing {

struct ZipEntry {
  std::string name;
  std::string data;
};

enum class ZipMethod { deflate, store };

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries,
               ZipMethod method = ZipMethod::deflate);
// The same archive as bytes in memory.
std::string zip_archive(const std::vector<ZipEntry>& entries, ZipMethod method = ZipMethod::deflate);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// The leading bytes of a PNG file followed by filler: enough for any reader
// that tells pictures by their signature.
std::string tiny_png(const std::string& filler = "quillora");

// word/document.xml with `body` inside <w:body>; `rels` are extra
// <Relationship> elements of the document; `extra` more entries (media,
// numbering, styles).
std::vector<ZipEntry> docx_package(const std::string& body, const std::string& rels = {},
                                   std::vector<ZipEntry> extra = {});

struct SlideFixture {
  std::string shapes;  // the children of <p:spTree>
  std::string notes;   // the body text of the speaker notes; empty for none
  std::string rels;    // extra <Relationship> elements of the slide
};
std::vector<ZipEntry> pptx_package(const std::vector<SlideFixture>& slides, std::vector<ZipEntry> extra = {});

struct SheetFixture {
  std::string name;
  std::string rows;  // the children of <sheetData>
};
// `shared` are the shared strings, in index order.
// `styles`, when given, is the styles part (the <styleSheet> element).
std::vector<ZipEntry> xlsx_package(const std::vector<SheetFixture>& sheets, const std::vector<std::string>& shared,
                                   const std::string& styles = {});

// A valid PDF with one page per string, each showing that string (ASCII).
std::string minimal_pdf(const std::vector<std::string>& pages);

}  // namespace quillora::testing
