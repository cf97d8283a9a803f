// One-line Markdown helpers shared by the summary cleaner, the note organiser
// and the knowledge summaries. Pure functions; trims remove White_Space.
#pragma once

#include <string>
#include <string_view>

namespace quillora::markdown_line {

// Trims, turns ideographic spaces into spaces, "**：**" into "：" and "**:**"
// into ":", folds runs of spaces into one, and turns a leading "* " bullet
// (repeated) into "- ".
std::string normalize_markdown_line(std::string_view line);

// The line without Markdown markers: trimmed; leading "#", then "-", then
// "*", then ">" runs removed (once each, in that order); every "**", "__" and
// backtick removed; trimmed again.
std::string strip_markdown_line(std::string_view line);

// Helpers over UTF-8 text.
void replace_all(std::string& s, std::string_view from, std::string_view to);
// Removes `prefix` from the front as many times as it occurs.
void strip_repeated_prefix(std::string& s, std::string_view prefix);

}  // namespace quillora::markdown_line
