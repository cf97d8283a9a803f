#include "export/html_import.h"

#include <vector>

#include "clip/html_text.h"
#include "core/regex.h"
#include "core/text.h"

namespace quillora::exports {
namespace {

const regex::Options kFlags{.case_insensitive = true, .dot_all = true};
const regex::Options kExact{};

struct Rule {
  regex::Regex pattern;
  std::string replacement;
};

std::vector<Rule> make_rules() {
  std::vector<Rule> rules;
  auto add = [&](std::string_view pattern, std::string replacement, const regex::Options& options) {
    rules.push_back({regex::Regex(pattern, options), std::move(replacement)});
  };
  // A comment goes whole, whatever markup it holds.
  add(R"(<!--.*?-->)", "", kFlags);
  add(R"(<script\b[^>]*>.*?</script>)", "", kFlags);
  add(R"(<style\b[^>]*>.*?</style>)", "", kFlags);
  add(R"(<iframe\b[^>]*>.*?</iframe>)", "", kFlags);
  for (int level = 1; level <= 6; ++level) {
    const std::string n = std::to_string(level);
    add("<h" + n + R"(\b[^>]*>(.*?)</h)" + n + ">", "\n\n" + std::string(level, '#') + " $1\n\n", kFlags);
  }
  add(R"(<li\b[^>]*>(.*?)</li>)", "\n- $1", kFlags);
  add(R"(<br\s*/?>)", "\n", kFlags);
  add(R"(</(?:p|div|section|article|blockquote)>)", "\n\n", kFlags);
  add(R"(<[^>]+>)", "", kFlags);
  add("&nbsp;", " ", kExact);
  // A "<" that would open a tag goes back to "&lt;" below.
  add("&lt;", "<", kExact);
  add("&gt;", ">", kExact);
  add("&amp;", "&", kExact);
  add("&quot;", "\"", kExact);
  return rules;
}

const std::vector<Rule>& rules() {
  static const std::vector<Rule> compiled = make_rules();
  return compiled;
}

}  // namespace

std::string html_to_markdown_import(std::string_view html) {
  std::string text(html);
  for (const Rule& rule : rules()) text = rule.pattern.replace_all(text, rule.replacement);
  // No "<" may start markup: one decoded from "&lt;" or left by an unclosed tag.
  text = clip::neutralize_markup(text);
  // White space at the end of every line, carriage returns included.
  static const regex::Regex trailing_space(R"([^\S\n]+(?=\n|\z))", kExact);
  return text::trim_white_space(trailing_space.replace_all(text, ""));
}

}  // namespace quillora::exports
