/*
 * Builds Office packages and PDFs from strings. The docx, pptx and xlsx functions return a list of
 * ZipEntry parts joined by relationship ids, and write_zip or zip_archive turns such a list into a
 * file or bytes through the same libarchive steps. minimal_pdf assembles its text directly and
 * records byte offsets as it goes. Caller strings are inserted into the XML and the PDF unescaped,
 * so they must already be valid there.
 */
#include "support/document_fixtures.h"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <stdexcept>

namespace quillora::testing {
namespace {

constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* kRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr const char* kMainNs =
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"";

// Wraps finished Relationship elements; an empty inner gives a valid part without relationships.
std::string rels_part(const std::string& inner) {
  return std::string(kXmlHead) + "<Relationships xmlns=\"" + kRelsNs + "\">" + inner + "</Relationships>";
}

// The type is only the last segment of the URI, such as "slide" or "styles". The target is
// relative to the folder of the part that owns the relationship.
std::string rel(const std::string& id, const std::string& type, const std::string& target) {
  return "<Relationship Id=\"" + id + "\" Type=\"" + kRelType + type + "\" Target=\"" + target + "\"/>";
}

// Anything but ARCHIVE_OK throws, warnings included, so a fixture is not built from a partly
// accepted setting.
void check(int status, archive* a) {
  if (status != ARCHIVE_OK) throw std::runtime_error(std::string("zip fixture: ") + archive_error_string(a));
}

}  // namespace

namespace {

// The format comes first because the compression option belongs to the zip writer, and both must
// be set before the archive is opened. The caller gets an unopened archive, which write_entries
// later frees.
archive* zip_writer(ZipMethod method) {
  archive* a = archive_write_new();
  check(archive_write_set_format_zip(a), a);
  check(archive_write_set_options(a, method == ZipMethod::store ? "zip:compression=store" : "zip:compression=deflate"),
        a);
  // A last block size of 1 turns off padding; otherwise the callback output would be filled up
  // with zeros to a full block after the end of the ZIP.
  check(archive_write_set_bytes_in_last_block(a, 1), a);
  return a;
}

// Takes over an opened archive: it writes the entries, closes and frees it, so the pointer is dead
// afterwards. Duplicate names are written as they come.
void write_entries(archive* a, const std::vector<ZipEntry>& entries) {
  for (const ZipEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The size is part of the header, so it must be set before archive_write_header, and the data
    // must follow that call.
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    check(archive_write_header(a, entry), a);
    if (!e.data.empty() && archive_write_data(a, e.data.data(), e.data.size()) < 0)
      throw std::runtime_error("zip fixture: data");
    archive_entry_free(entry);
  }
  // Closing writes the ZIP's central directory, without which readers cannot open the file.
  check(archive_write_close(a), a);
  archive_write_free(a);
}

// libarchive's write callback, with the target string as client data. Returning the full length
// reports that nothing is left to write.
la_ssize_t append_to_string(archive*, void* out, const void* buffer, size_t length) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

}  // namespace

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries, ZipMethod method) {
  archive* a = zip_writer(method);
  check(archive_write_open_filename(a, path.c_str()), a);
  write_entries(a, entries);
}

std::string zip_archive(const std::vector<ZipEntry>& entries, ZipMethod method) {
  std::string bytes;
  archive* a = zip_writer(method);
  // The archive keeps a pointer to bytes, which is complete only after write_entries has closed
  // the archive.
  check(archive_write_open(a, &bytes, nullptr, append_to_string, nullptr), a);
  write_entries(a, entries);
  return bytes;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The explicit length of 8 takes exactly the signature bytes from the literal.
std::string tiny_png(const std::string& filler) { return std::string("\x89PNG\r\n\x1A\n", 8) + filler; }

std::vector<ZipEntry> docx_package(const std::string& body, const std::string& rels, std::vector<ZipEntry> extra) {
  // The content type list is empty, so a reader has to find the parts through relationships:
  // _rels/.rels leads to word/document.xml, whose own relationships are the caller's rels. Ids
  // used in body must appear there.
  std::vector<ZipEntry> entries{
      {"[Content_Types].xml", std::string(kXmlHead) + "<Types/>"},
      {"_rels/.rels", rels_part(rel("rId1", "officeDocument", "word/document.xml"))},
      {"word/document.xml",
       std::string(kXmlHead) + "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" " +
           kMainNs + "><w:body>" + body + "</w:body></w:document>"},
      {"word/_rels/document.xml.rels", rels_part(rels)},
  };
  // Extra entries are appended, not merged, so one named like a part above would appear twice.
  for (auto& e : extra) entries.push_back(std::move(e));
  return entries;
}

// Each slide is tied together by its number: the first has slide id 256, relationship rId1 and
// part ppt/slides/slide1.xml. The ids and relationships are gathered in the loop, so the
// presentation part comes after it.
std::vector<ZipEntry> pptx_package(const std::vector<SlideFixture>& slides, std::vector<ZipEntry> extra) {
  const std::string p_ns = "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" ";
  std::string ids, pres_rels;
  std::vector<ZipEntry> entries{{"[Content_Types].xml", std::string(kXmlHead) + "<Types/>"},
                                {"_rels/.rels", rels_part(rel("rId1", "officeDocument", "ppt/presentation.xml"))}};
  for (std::size_t i = 0; i < slides.size(); ++i) {
    std::string n = std::to_string(i + 1);
    // 256 is the lowest slide id the format allows.
    ids += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"rId" + n + "\"/>";
    pres_rels += rel("rId" + n, "slide", "slides/slide" + n + ".xml");
    entries.push_back({"ppt/slides/slide" + n + ".xml", std::string(kXmlHead) + "<p:sld " + p_ns + kMainNs +
                                                            "><p:cSld><p:spTree>" + slides[i].shapes +
                                                            "</p:spTree></p:cSld></p:sld>"});
    std::string slide_rels = slides[i].rels;
    if (!slides[i].notes.empty()) {
      // The id rIdNotes is taken here, so a slide's own rels must not use it.
      slide_rels += rel("rIdNotes", "notesSlide", "../notesSlides/notesSlide" + n + ".xml");
      // The notes part carries the slide's number, so when only slides 1 and 3 have notes, the
      // parts are notesSlide1 and notesSlide3. The picture and slide number placeholders let a
      // test check that a reader takes the body placeholder alone.
      entries.push_back(
          {"ppt/notesSlides/notesSlide" + n + ".xml",
           std::string(kXmlHead) + "<p:notes " + p_ns + kMainNs +
               "><p:cSld><p:spTree>"
               "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"Slide Image\"/><p:nvPr><p:ph type=\"sldImg\"/></p:nvPr>"
               "</p:nvSpPr></p:sp>"
               "<p:sp><p:nvSpPr><p:cNvPr id=\"3\" name=\"Notes\"/><p:nvPr><p:ph type=\"body\" idx=\"1\"/></p:nvPr>"
               "</p:nvSpPr><p:txBody><a:p><a:r><a:t>" +
               slides[i].notes +
               "</a:t></a:r></a:p></p:txBody></p:sp>"
               // The slide number placeholder of a notes page is not part of the notes.
               "<p:sp><p:nvSpPr><p:cNvPr id=\"4\" name=\"Slide Number\"/><p:nvPr><p:ph type=\"sldNum\" idx=\"5\"/>"
               "</p:nvPr></p:nvSpPr><p:txBody><a:p><a:fld id=\"{0}\" type=\"slidenum\"><a:t>" +
               n + "</a:t></a:fld></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:notes>"});
    }
    entries.push_back({"ppt/slides/_rels/slide" + n + ".xml.rels", rels_part(slide_rels)});
  }
  entries.push_back({"ppt/presentation.xml", std::string(kXmlHead) + "<p:presentation " + p_ns + kMainNs +
                                                 "><p:sldIdLst>" + ids + "</p:sldIdLst></p:presentation>"});
  entries.push_back({"ppt/_rels/presentation.xml.rels", rels_part(pres_rels)});
  for (auto& e : extra) entries.push_back(std::move(e));
  return entries;
}

std::vector<ZipEntry> xlsx_package(const std::vector<SheetFixture>& sheets, const std::vector<std::string>& shared,
                                   const std::string& styles) {
  const std::string ns =
      "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
  // Named ids such as rIdStrings cannot collide with the numbered rId1, rId2 of the sheets.
  std::string list, book_rels = rel("rIdStrings", "sharedStrings", "sharedStrings.xml");
  std::vector<ZipEntry> entries{{"[Content_Types].xml", std::string(kXmlHead) + "<Types/>"},
                                {"_rels/.rels", rels_part(rel("rId1", "officeDocument", "xl/workbook.xml"))}};
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    std::string n = std::to_string(i + 1);
    list += "<sheet name=\"" + sheets[i].name + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    book_rels += rel("rId" + n, "worksheet", "worksheets/sheet" + n + ".xml");
    entries.push_back({"xl/worksheets/sheet" + n + ".xml", std::string(kXmlHead) + "<worksheet " + ns + "><sheetData>" +
                                                               sheets[i].rows + "</sheetData></worksheet>"});
  }
  std::string sst;
  // Cells refer to these by position from 0: a cell of type "s" with value 1 shows the second
  // string.
  for (const std::string& s : shared) sst += "<si><t>" + s + "</t></si>";
  // The styles part and its relationship are added together or not at all. The shared strings part
  // is written even when the list is empty, because its relationship is always present.
  if (!styles.empty()) {
    book_rels += rel("rIdStyles", "styles", "styles.xml");
    entries.push_back({"xl/styles.xml", std::string(kXmlHead) + styles});
  }
  entries.push_back({"xl/sharedStrings.xml", std::string(kXmlHead) + "<sst " + ns + ">" + sst + "</sst>"});
  entries.push_back(
      {"xl/workbook.xml", std::string(kXmlHead) + "<workbook " + ns + "><sheets>" + list + "</sheets></workbook>"});
  entries.push_back({"xl/_rels/workbook.xml.rels", rels_part(book_rels)});
  return entries;
}

// Objects 1 to 3 are the catalog, the page tree and the font. Page i, counted from 0, is object 4
// + 2i and its content stream 5 + 2i. Two pages thus give kids 4 and 6, contents 5 and 7, and
// seven objects in all. The order of the push_back calls fixes these numbers, so an object added
// before the pages would shift first_page.
std::string minimal_pdf(const std::vector<std::string>& pages) {
  std::vector<std::string> objects;
  std::string kids;
  const std::size_t first_page = 4;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(first_page + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // The text starts at (72, 720), one inch from the left and top edges of the 612 by 792 page.
    // It sits in a PDF literal string, where backslashes and unbalanced parentheses need escaping
    // by the caller.
    std::string stream = "BT /F1 18 Tf 72 720 Td (" + pages[i] + ") Tj ET";
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents " +
        std::to_string(first_page + 2 * i + 1) + " 0 R >>");
    // Length counts the stream alone, without the line breaks around it: for "Hi" it is 24 + 2 + 7
    // = 33.
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it points at its first byte; object 1 starts at 9,
    // right after the header line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  // The count includes the free entry 0, so seven objects give "0 8" here and a Size of 8 in the
  // trailer.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[24];
    // Readers compute positions in this table, so each entry must be exactly 20 bytes, with the
    // space before the line break; offset 9 becomes "0000000009 00000 n ". The buffer leaves room
    // for the terminator.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace quillora::testing
