/*
 * Turns a PDF held in memory into Markdown through poppler, one block of escaped text per page. A
 * file that cannot be opened or is still locked ends in an Error, while a single page that fails
 * only leaves a warning and the loop goes on.
 */
#include "document_converter/pdf.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <memory>

#include "core/error.h"

namespace quillora::document_converter {
namespace {

void ignore_poppler_message(const std::string&, void*) {}

}  // namespace

void convert_pdf(std::string_view bytes, Output& out) {
  poppler::set_debug_error_function(ignore_poppler_message, nullptr);
  // load_from_raw_data takes its length as an int, so the size is checked before the cast narrows
  // it.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw Error("PDF 文件过大");
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) throw Error("PDF 文件无法打开，可能已损坏或需要密码");
  if (doc->is_locked()) throw Error("PDF 文件已加密，无法转换");
  int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) {
      out.warnings.add("无法读取 PDF 第 " + std::to_string(i + 1) + " 页");
      continue;
    }
    // An empty rectangle asks poppler for the text of the whole page.
    poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    std::string text = escape_text(std::string_view(utf8.data(), utf8.size()));
    // Blank lines inside a page become one paragraph break.
    std::string compact;
    for (char c : text) {
      // Caps a run of newlines at two, so "a\n\n\n\nb" becomes "a\n\nb".
      if (c == '\n' && compact.ends_with("\n\n")) continue;
      compact += c;
    }
    while (compact.ends_with('\n')) compact.pop_back();
    while (compact.starts_with('\n')) compact.erase(0, 1);
    out.markdown.block(compact);
  }
}

}  // namespace quillora::document_converter
