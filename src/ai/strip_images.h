// strip_images: image references in outgoing message text become "[图片]".
//
// Five rules run one after another, each over the result of the previous one,
// replacing every non-overlapping match from left to right, leftmost first,
// with the matches of these case-insensitive Unicode patterns:
//   1. !\[.*?\]\(.*?\.(?:png|jpg|jpeg|gif|webp|svg|bmp|ico).*?\)
//   2. <img\b[^>]*>
//   3. data:image/[a-zA-Z0-9.+-]+;base64,[a-zA-Z0-9+/=\s-]+
//   4. [a-zA-Z]:\\(?:[^\\\n]*\\)*[^\\\n]*\.(?:png|jpg|jpeg|gif|webp|svg|bmp|ico)
//   5. \{[0-9A-F-]+\}\.(?:png|jpg|jpeg|gif|webp)
// Rules 1 and 4 are matched by hand in one pass per line (a backtracking
// engine takes quadratic time on long lines of them); the others are compiled
// once per process and shared by all threads.
#pragma once

#include <string>
#include <string_view>

namespace quillora::ai {

inline constexpr std::string_view kImagePlaceholder = "[图片]";

std::string strip_images(std::string_view text);

// The single rules, for tests and benchmarks.
std::string strip_markdown_images(std::string_view text);   // rule 1
std::string strip_windows_image_paths(std::string_view text);  // rule 4

}  // namespace quillora::ai
