/*
 * Cleans single lines by trimming first and then running literal replacements over the copy, so
 * the caller's text is left as it was.
 */
#include "core/markdown_line.h"

#include "core/text.h"

namespace quillora::markdown_line {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  // Inserted text is not searched again: four spaces become two in one pass, so the folding of
  // spaces below repeats the call.
  for (std::size_t f; (f = s.find(from, pos)) != std::string::npos; pos = f + from.size()) {
    out.append(s, pos, f - pos);
    out.append(to);
  }
  // `from` is not empty, so a match would have moved pos past 0.
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

void strip_repeated_prefix(std::string& s, std::string_view prefix) {
  // The prefix must not be empty, or the loop below would never end.
  std::size_t n = 0;
  while (s.compare(n, prefix.size(), prefix) == 0) n += prefix.size();
  s.erase(0, n);
}

std::string normalize_markdown_line(std::string_view line) {
  std::string s = text::trim_white_space(line);
  replace_all(s, "\u3000", " ");
  replace_all(s, "**：**", "：");
  replace_all(s, "**:**", ":");
  while (s.find("  ") != std::string::npos) replace_all(s, "  ", " ");
  if (s.starts_with("* ")) {
    strip_repeated_prefix(s, "* ");
    s = "- " + text::trim_white_space(s);
  }
  return s;
}

std::string strip_markdown_line(std::string_view line) {
  std::string s = text::trim_white_space(line);
  // A space stops the later markers: "## - x" loses "##", then " - x" starts with no marker and
  // ends as "- x".
  for (char marker : {'#', '-', '*', '>'}) s.erase(0, s.find_first_not_of(marker) == std::string::npos ? s.size() : s.find_first_not_of(marker));
  replace_all(s, "**", "");
  replace_all(s, "__", "");
  replace_all(s, "`", "");
  return text::trim_white_space(s);
}

}  // namespace quillora::markdown_line
