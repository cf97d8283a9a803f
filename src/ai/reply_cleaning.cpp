/*
 * Turns a model's free-form reply into bullet points or a list of tags. The summary path is
 * lenient: it cleans line by line and falls back to the trimmed reply. The tag path accepts only
 * strict JSON and reports a parse error as an Error.
 */
#include "ai/reply_cleaning.h"

#include "core/markdown_line.h"
#include "core/error.h"
#include "core/json.h"
#include "core/text.h"

namespace quillora::ai {
namespace {

// The first code point of s, as a value (s valid UTF-8 and not empty).
char32_t first_code_point(std::string_view s) {
  // Four bytes are enough for the longest UTF-8 code point; whatever follows the first one is
  // ignored.
  const std::u32string cps = text::to_u32(s.substr(0, std::min<std::size_t>(4, s.size())));
  return cps.empty() ? 0 : cps[0];
}

void strip_list_number(std::string& s) {
  std::size_t n = 0;
  bool ends_in_mark = false;
  while (n < s.size()) {
    if (s[n] >= '0' && s[n] <= '9') {
      ++n;
      ends_in_mark = false;
    } else if (s[n] == '.') {
      ++n;
      ends_in_mark = true;
    } else if (s.compare(n, 3, "、") == 0) {
      // "、" takes three bytes in UTF-8, so the whole character is passed and the erase cannot
      // split it. "12、预算" reaches n = 5 and leaves "预算".
      n += 3;
      ends_in_mark = true;
    } else {
      break;
    }
  }
  if (n == 0) return;
  const bool before_space = n < s.size() && text::is_white_space(first_code_point(std::string_view(s).substr(n)));
  if (ends_in_mark || before_space) s.erase(0, n);
}

}  // namespace

std::string clean_summary(std::string_view reply) {
  std::string text(reply);
  markdown_line::replace_all(text, "\r\n", "\n");
  markdown_line::replace_all(text, "\r", "\n");
  std::vector<std::string> kept;
  std::size_t start = 0;
  // The limit counts kept points, so skipped lines do not use up places.
  while (start < text.size() && kept.size() < kMaxSummaryPoints) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = markdown_line::normalize_markdown_line(text::trim_white_space(std::string_view(text).substr(start, end - start)));
    start = end + 1;
    if (line.empty() || line.starts_with("#") || line.starts_with("```") || line.starts_with("|")) continue;
    // Bullets go before numbers, so "- 1. 预算" loses both and the later trim leaves "预算".
    markdown_line::strip_repeated_prefix(line, "- ");
    markdown_line::strip_repeated_prefix(line, "* ");
    strip_list_number(line);
    line = text::trim_white_space(line);
    if (text::code_point_count(line) >= 2) kept.push_back(std::move(line));
  }
  if (kept.empty()) return text::trim_white_space(reply);
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '\n';
    out += "- " + kept[i];
  }
  return out;
}

// Syntax, top-level type and elements are checked inside one try block, so a ParseError from any
// of them gets the same prefix. Tags already collected are discarded when an element throws.
std::vector<std::string> parse_tags(std::string_view reply) {
  try {
    const Json value = json::parse_strict(reply);
    if (!value.is_array()) throw json::invalid_type(value, "a sequence");
    std::vector<std::string> tags;
    for (const auto& tag : value) tags.push_back(json::as_string(tag));
    return tags;
  } catch (const json::ParseError& e) {
    throw Error(std::string(kTagParseError) + e.what());
  }
}

}  // namespace quillora::ai
