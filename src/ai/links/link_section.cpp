/*
 * Builds the linked-notes section and joins it to the end of a note's text. append_link_section
 * copies the old text, asks is_html_note which form it needs, and writes one item per suggestion
 * with the reason passed through the escaper for that form. The functions share no state and touch
 * no file.
 */
#include "ai/links/link_section.h"

#include <unicode/utf8.h>

#include <cstdint>

#include "core/regex.h"
#include "core/text.h"

namespace quillora::ai::links {

namespace {

// Stops at the first byte that does not decode, because U8_NEXT then gives a negative value.
// Offsets are 32-bit, as the ICU macro expects.
std::string_view trim_start(std::string_view s) {
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  while (i < n) {
    std::int32_t next = i;
    UChar32 c;
    U8_NEXT(s.data(), next, n, c);
    if (c < 0 || !text::is_white_space(static_cast<char32_t>(c))) break;
    i = next;
  }
  return s.substr(static_cast<std::size_t>(i));
}

// Compiled once, on first use. The tag name must be followed by white space or ">", so "<p>"
// matches and "<pretty>" does not.
const regex::Regex& html_start() {
  static const regex::Regex re(
      R"(^<(?:!doctype\s+html|html|body|article|section|main|div|p|h[1-6]|blockquote|pre|ul|ol|table)(?:\s|>))",
      regex::Options{.case_insensitive = true});
  return re;
}

// Searches only the input, never the replaced text, so turning "*" into "\*" cannot loop. `from`
// must not be empty, or the search would stop advancing.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (true) {
    const auto p = s.find(from, i);
    if (p == std::string::npos) break;
    out.append(s, i, p - i);
    out += to;
    i = p + from.size();
  }
  out.append(s, i);
  s = std::move(out);
}

}  // namespace

// Skips closed comments ahead of the first tag: "<!-- x --><p>Hi" is tested as "<p>Hi" and counts
// as HTML. An unclosed comment stays in front and makes the match fail.
bool is_html_note(std::string_view text) {
  std::string_view t = trim_start(text);
  while (t.size() >= 4 && t.starts_with("<!--")) {
    const auto end = t.find("-->");
    if (end == std::string_view::npos) break;
    t = trim_start(t.substr(end + 3));
  }
  // Only the opening tag matters; bound the subject.
  return html_start().is_match(text::truncate_bytes(t, 64));
}

// Line breaks become spaces so that the reason stays within its list item. Full-width brackets
// keep it from forming a [[link]] of its own.
std::string markdown_reason(std::string_view reason) {
  std::string s = text::escape_html(reason);
  replace_all(s, "\n", " ");
  replace_all(s, "\r", " ");
  replace_all(s, "[", "［");
  replace_all(s, "]", "］");
  replace_all(s, "*", "\\*");
  replace_all(s, "_", "\\_");
  replace_all(s, "`", "\\`");
  return s;
}

// Brackets are replaced here too, since the HTML form also shows its links as [[title]].
std::string html_reason(std::string_view reason) {
  std::string s = text::escape_html(reason);
  replace_all(s, "[", "［");
  replace_all(s, "]", "］");
  return s;
}

// An empty suggestion list still adds the heading.
std::string append_link_section(std::string_view text, const std::vector<LinkSuggestion>& suggestions) {
  std::string out(text);
  if (is_html_note(text)) {
    out += "\n<h2>相关笔记</h2><ul>";
    for (const auto& s : suggestions) {
      const std::string title = text::escape_html(s.target_title);
      out += "<li><p><span data-wiki-link=\"\" data-wiki-title=\"" + title + "\" data-ai-link-id=\"" +
             text::escape_html(s.id) + "\">[[" + title + "]]</span>：" + html_reason(s.reason) + "</p></li>";
    }
    out += "</ul>";
  } else {
    out += "\n\n";
    out += kMarkdownHeading;
    out += '\n';
    for (const auto& s : suggestions)
      out += "- [[" + s.target_title + "]]" + std::string(kMarkerPrefix) + s.id + "-->：" + markdown_reason(s.reason) +
             "\n";
  }
  return out;
}

}  // namespace quillora::ai::links
