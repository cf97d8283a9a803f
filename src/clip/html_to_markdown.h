// HTML of a page or fragment to the Markdown body of a clip note.
//
// A fixed chain of pattern rewrites, not a parser: the main container (a
// WeChat article, else the first article, else the first main, else all),
// non-content elements removed with their content, images, tables and lists
// written as Markdown, headings and blocks as line structure, every other
// tag stripped, references decoded, lines normalised and capped at about
// 240,000 bytes. Relative and root-relative image addresses resolve against
// `page_url` (the page's final address) or its <base href>; without a page
// address they are dropped. A <pre> block becomes a fenced block holding its
// text byte for byte, with the language its "language-"/"lang-" class names.
// The page's text is inert: "<" that could open a tag (neutralize_markup),
// link brackets and a leading fence are escaped, so nothing the page shows as
// text becomes live Markdown. Never fails; linear in the input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillora::clip {

inline constexpr std::size_t kMarkdownLineBytesLimit = 239999;

std::string web_clip_html_to_markdown(std::string_view html, std::string_view page_url = {});
// Text taken from a page as it stands, made inert line by line as the
// converter's text is.
std::string inert_page_text(std::string_view text);

}  // namespace quillora::clip
