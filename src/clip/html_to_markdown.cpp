#include "clip/html_to_markdown.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "clip/html_text.h"
#include "clip/patterns.h"
#include "core/text.h"

namespace quillora::clip {
namespace {

namespace lr = linear_regex;
using pattern::kAfterTagName;
using pattern::kBeforeName;


// The paired patterns ("<name ...>inner</name>") carry no capture group: a
// capture makes the engine run its slow pass over the whole inner text, and
// inner_of finds the same bounds from the match alone.
struct Patterns {
  lr::LinearRegex article{"(?is)<article[^>]*>.*?</article>"};
  lr::LinearRegex main{"(?is)<main[^>]*>.*?</main>"};
  std::vector<std::string> removal_names{"script", "style", "noscript", "svg",    "canvas", "iframe",
                                         "nav",    "footer", "header",   "aside", "form"};
  std::vector<lr::LinearRegex> removals;
  lr::LinearRegex comment{"(?is)<!--.*?-->"};
  lr::LinearRegex img{"(?is)<img" + kAfterTagName};
  lr::LinearRegex data_src{"(?is)" + kBeforeName + R"(data-src\s*=\s*["']([^"']+)["'])"};
  lr::LinearRegex src{"(?is)" + kBeforeName + R"(src\s*=\s*["']([^"']+)["'])"};
  lr::LinearRegex alt{"(?is)" + kBeforeName + R"(alt\s*=\s*["']([^"']*)["'])"};
  lr::LinearRegex table{"(?is)<table" + kAfterTagName + ".*?</table>"};
  lr::LinearRegex tr{"(?is)<tr" + kAfterTagName + ".*?</tr>"};
  lr::LinearRegex th{"(?is)<th(?:[^" + std::string(lr::kWordChar) + "]|$)"};
  lr::LinearRegex cell{"(?is)<(?:th|td)" + kAfterTagName + ".*?</(?:th|td)>"};
  lr::LinearRegex ol{"(?is)<ol" + kAfterTagName + ".*?</ol>"};
  lr::LinearRegex ul{"(?is)<ul" + kAfterTagName + ".*?</ul>"};
  lr::LinearRegex li{"(?is)<li" + kAfterTagName + ".*?</li>"};
  std::vector<std::pair<lr::LinearRegex, std::string>> blocks;

  Patterns() {
    for (const auto& name : removal_names) removals.emplace_back("(?is)<" + name + "[^>]*>.*?</" + name + ">");
    const std::pair<const char*, const char*> rules[] = {
        {"(?is)<h1[^>]*>", "\n\n# "},
        {"(?is)<h2[^>]*>", "\n\n## "},
        {"(?is)<h3[^>]*>", "\n\n### "},
        {"(?is)<h[4-6][^>]*>", "\n\n#### "},
        {"(?is)</h[1-6]>", "\n"},
        {"(?is)<(?:p|div|section|blockquote|pre|tr)[^>]*>", "\n\n"},
        {"(?is)</(?:p|div|section|blockquote|pre|tr)>", "\n"},
        {R"((?is)<br\s*/?>)", "\n"},
    };
    for (const auto& [p, r] : rules) blocks.emplace_back(lr::LinearRegex(p), r);
  }
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// The inner text of a paired match: the start tag ends at the match's first
// ">" (nothing before it may hold one) and the end tag starts at its last "<"
// (the end tag holds no other).
std::string_view inner_of(const lr::Match& m) {
  const std::string_view s = m.str();
  const std::size_t open_end = s.find('>') + 1;
  return s.substr(open_end, s.rfind('<') - open_end);
}

std::optional<std::string> read_count_line(AttributeLookup& page) {
  for (const char* id : {"js_read_area", "readNum3", "readNum"}) {
    const auto inner = page.element("id", id);
    if (!inner) continue;
    const std::string t = html_fragment_to_text(*inner);
    if (t.empty()) continue;
    if (t.rfind("阅读", 0) == 0) return t;
    for (char c : t) {
      if (c >= '0' && c <= '9') return "阅读 " + t;
    }
  }
  return std::nullopt;
}

// Which removal passes can match: each needs its "<name" in the text, and
// the passes replace with a space, which starts no name, so one look before
// them decides. Long s and the Kelvin sign fold to "s" and "k" in the
// patterns: with either in the text every pass runs.
std::vector<bool> removals_to_run(const Patterns& p, std::string_view root) {
  if (root.find("\xC5\xBF") != std::string_view::npos || root.find("\xE2\x84\xAA") != std::string_view::npos) {
    return std::vector<bool>(p.removals.size(), true);
  }
  std::vector<bool> run(p.removals.size(), false);
  std::size_t found = 0;
  for (auto at = root.find('<'); at != std::string_view::npos && found < run.size(); at = root.find('<', at + 1)) {
    const std::string_view rest = root.substr(at + 1);
    for (std::size_t i = 0; i < run.size(); ++i) {
      const std::string& name = p.removal_names[i];
      if (!run[i] && rest.size() >= name.size() && text::ascii_iequals(rest.substr(0, name.size()), name)) {
        run[i] = true;
        ++found;
      }
    }
  }
  return run;
}

std::string image_markdown(const Patterns& p, const lr::Match& m) {
  const std::string_view tag = m.str();
  std::string address;
  if (auto a = p.data_src.find(tag)) {
    address = decode_html_entities(a->group(1));
  } else if (auto b = p.src.find(tag)) {
    address = decode_html_entities(b->group(1));
  }
  if (address.rfind("//", 0) == 0) address = "https:" + address;
  if (address.rfind("https://", 0) != 0 && address.rfind("http://", 0) != 0) return " ";
  std::string alt;
  if (auto a = p.alt.find(tag)) {
    for (char c : decode_html_entities(a->group(1))) {
      if (c != '[' && c != ']') alt += c;
    }
  }
  return "\n\n![" + alt + "](" + address + ")\n\n";
}

std::string escape_cell(const std::string& cell) {
  std::string out;
  for (char c : cell) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::string table_markdown(const Patterns& p, const lr::Match& m) {
  const std::string_view inner = inner_of(m);
  std::vector<std::vector<std::string>> rows;
  bool header_cell = false;
  std::size_t width = 0;
  p.tr.for_each(inner, [&](const lr::Match& row) {
    const std::string_view row_html = inner_of(row);
    header_cell = header_cell || p.th.is_match(row_html);
    std::vector<std::string> cells;
    p.cell.for_each(row_html, [&](const lr::Match& c) {
      cells.push_back(escape_cell(html_fragment_to_text(inner_of(c))));
      return true;
    });
    if (!cells.empty()) {
      width = std::max(width, cells.size());
      rows.push_back(std::move(cells));
    }
    return true;
  });
  if (rows.empty() || (width < 2 && !header_cell)) return std::string(inner);
  auto line = [&](const std::vector<std::string>& cells) {
    std::string s = "| ";
    for (std::size_t i = 0; i < width; ++i) {
      if (i) s += " | ";
      if (i < cells.size()) s += cells[i];
    }
    return s + " |";
  };
  std::string out = "\n\n" + line(rows[0]) + "\n" + line(std::vector<std::string>(width, "---"));
  for (std::size_t i = 1; i < rows.size(); ++i) out += "\n" + line(rows[i]);
  return out + "\n\n";
}

std::string list_markdown(const Patterns& p, const lr::Match& m, bool numbered) {
  std::vector<std::string> lines;
  std::size_t count = 0;
  p.li.for_each(inner_of(m), [&](const lr::Match& item) {
    ++count;
    const std::string t = html_fragment_to_text(inner_of(item));
    if (!t.empty()) lines.push_back((numbered ? std::to_string(count) + "." : std::string("-")) + " " + t);
    return true;
  });
  if (lines.empty()) return "\n";
  std::string out = "\n\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  return out + "\n\n";
}

bool is_lone_marker(std::string_view line) {
  if (line == "*" || line == "+" || line == "-") return true;
  if (line.size() < 2 || (line.back() != '.' && line.back() != ')')) return false;
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
  }
  return true;
}

}  // namespace

std::string web_clip_html_to_markdown(std::string_view html) {
  const Patterns& p = patterns();
  // 1. Content root.
  std::optional<std::string> read_count;
  std::string root;
  AttributeLookup page(html);
  auto container = page.element("id", "js_content");
  if (!container) container = page.element("class", "rich_media_content");
  if (container) {
    read_count = read_count_line(page);
    root = std::move(*container);
  } else if (auto a = p.article.find(html)) {
    root = std::string(inner_of(*a));
  } else if (auto m = p.main.find(html)) {
    root = std::string(inner_of(*m));
  } else {
    root = std::string(html);
  }
  // 2-3. Non-content elements and comments.
  const std::vector<bool> run = removals_to_run(p, root);
  for (std::size_t i = 0; i < p.removals.size(); ++i) {
    if (run[i]) root = p.removals[i].replace_all(root, " ");
  }
  if (root.find("<!--") != std::string::npos) root = p.comment.replace_all(root, " ");
  // 4-7. Images, tables, lists, stray items.
  root = p.img.replace_all(root, [&](const lr::Match& m) { return image_markdown(p, m); });
  root = p.table.replace_all(root, [&](const lr::Match& m) { return table_markdown(p, m); });
  root = p.ol.replace_all(root, [&](const lr::Match& m) { return list_markdown(p, m, true); });
  root = p.ul.replace_all(root, [&](const lr::Match& m) { return list_markdown(p, m, false); });
  root = p.li.replace_all(root, [](const lr::Match& m) {
    const std::string t = html_fragment_to_text(inner_of(m));
    return t.empty() ? std::string("\n") : "\n- " + t + "\n";
  });
  // 8-9. Line structure, then the remaining tags and references.
  for (const auto& [r, replacement] : p.blocks) root = r.replace_all(root, replacement);
  root = decode_html_entities(strip_html_tags(root));
  // 10. Lines.
  std::vector<std::string> out;
  std::size_t bytes = 0;
  std::size_t pos = 0;
  while (pos <= root.size()) {
    auto nl = root.find('\n', pos);
    const bool last = nl == std::string::npos;
    std::string_view raw = std::string_view(root).substr(pos, last ? std::string::npos : nl - pos);
    if (!last && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    pos = last ? root.size() + 1 : nl + 1;
    std::string line = collapse_white_space(remove_zero_width(raw));
    if (line.empty()) {
      if (!out.empty() && !out.back().empty()) out.emplace_back();
      continue;
    }
    if (is_lone_marker(line)) continue;
    if (!out.empty() && out.back() == line) continue;
    bytes += line.size();
    out.push_back(std::move(line));
    if (bytes > kMarkdownLineBytesLimit) break;
  }
  // 11-12.
  while (!out.empty() && out.back().empty()) out.pop_back();
  if (read_count) {
    if (!out.empty()) out.emplace_back();
    out.push_back(*read_count);
  }
  std::string result;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) result += '\n';
    result += out[i];
  }
  return result;
}

}  // namespace quillora::clip
