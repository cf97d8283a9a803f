// Page numbers drawn into a printed PDF: every page gets "n / N" centred in
// the band the print setup left free above the bottom margin.
//
// The numbers go in as an incremental update appended to the file: each page
// object is written again with its content wrapped in q … Q, one more content
// stream that draws its number in a standard font, and that font added to its
// resources; everything else the print wrote (content, fonts, links) stays
// byte for byte. The file's structure is read from its classic
// cross-reference tables (the print engine's form); a file in another form
// (cross-reference streams, a broken table, a page tree that loops) is
// refused with an Error, and then the caller keeps the file without numbers.
#pragma once

#include <string>
#include <string_view>

namespace quillora::exports::pdf {

// The text of page `page` (from 1) of `pages`.
std::string page_number_text(std::size_t page, std::size_t pages);

// `pdf` with the numbers; `bottom_margin_mm` is the margin below the band,
// `band_mm` its height.
std::string add_page_numbers(std::string_view pdf, double bottom_margin_mm, double band_mm);

}  // namespace quillora::exports::pdf
