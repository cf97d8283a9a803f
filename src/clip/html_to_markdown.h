// HTML of a page or fragment to the Markdown body of a clip note.
//
// A fixed chain of pattern rewrites, not a parser: the main container (a
// WeChat article, else the first article, else the first main, else all),
// non-content elements removed with their content, images, tables and lists
// written as Markdown, headings and blocks as line structure, every other
// tag stripped, references decoded, lines normalised and capped at about
// 240,000 bytes. Relative image addresses are dropped. Never fails; linear
// in the input. The result may hold "<" from decoded references: callers
// that store it make markup inert (neutralize_markup).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillora::clip {

inline constexpr std::size_t kMarkdownLineBytesLimit = 239999;

std::string web_clip_html_to_markdown(std::string_view html);

}  // namespace quillora::clip
