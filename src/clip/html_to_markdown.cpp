#include "clip/html_to_markdown.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "clip/html_text.h"
#include "clip/patterns.h"
#include "core/markdown_line.h"
#include "core/text.h"
#include "core/url.h"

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
  lr::LinearRegex pre{"(?is)<pre" + kAfterTagName + ".*?</pre>"};
  lr::LinearRegex code_start{"(?is)<code" + kAfterTagName};
  lr::LinearRegex language{R"((?i)(?:^|[\s"'])(?:language|lang)-([a-z0-9_+#.-]+))"};
  lr::LinearRegex class_attr{"(?is)" + kBeforeName + R"(class\s*=\s*["']([^"']*)["'])"};
  lr::LinearRegex base{"(?is)<base" + kAfterTagName};
  lr::LinearRegex href{"(?is)" + kBeforeName + R"(href\s*=\s*["']([^"']+)["'])"};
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

bool is_web_address(std::string_view address) {
  return address.starts_with("https://") || address.starts_with("http://");
}

// The address relative ones resolve against: the page's own, or its
// <base href> resolved against it; empty when there is no usable one.
std::string base_address(const Patterns& p, std::string_view html, std::string_view page_url) {
  if (page_url.empty()) return {};
  const auto page = url::parse(page_url);
  if (!page || (page->scheme != "http" && page->scheme != "https")) return {};
  std::string base = page->href();
  if (const auto tag = p.base.find(html)) {
    if (const auto h = p.href.find(tag->str())) {
      const auto joined = url::join(base, text::trim_white_space(decode_html_entities(h->group(1))));
      if (joined && (joined->scheme == "http" || joined->scheme == "https")) base = joined->href();
    }
  }
  return base;
}

// Private-use marks around the index of a piece kept aside: an image's
// Markdown or a code block. The page's own such characters are dropped first.
constexpr std::string_view kMarkOpen = "\xEE\x80\x80";   // U+E000
constexpr std::string_view kMarkClose = "\xEE\x80\x81";  // U+E001
constexpr std::string_view kCellBar = "\xEE\x80\x82";  // U+E002
constexpr char kImageMark = 'I';
constexpr char kCodeMark = 'C';

std::string mark(char kind, std::size_t index) {
  return std::string(kMarkOpen) + kind + std::to_string(index) + std::string(kMarkClose);
}

// The index of the mark of `kind` at `at`, below `count`, with `end` just
// past it; none for anything else.
std::optional<std::size_t> mark_at(std::string_view line, std::size_t at, char kind, std::size_t count,
                                   std::size_t& end) {
  const std::size_t digits_at = at + kMarkOpen.size() + 1;
  if (digits_at > line.size() || line[digits_at - 1] != kind) return std::nullopt;
  const std::size_t close = line.find(kMarkClose, digits_at);
  if (close == std::string_view::npos || close == digits_at || close - digits_at > 9) return std::nullopt;
  std::size_t index = 0;
  for (char d : line.substr(digits_at, close - digits_at)) {
    if (d < '0' || d > '9') return std::nullopt;
    index = index * 10 + static_cast<std::size_t>(d - '0');
  }
  if (index >= count) return std::nullopt;
  end = close + kMarkClose.size();
  return index;
}

struct Aside {
  std::vector<std::string> images;
  std::vector<std::string> code;
};

std::string image_markdown(const Patterns& p, const lr::Match& m, std::string_view base, Aside& aside) {
  const std::string_view tag = m.str();
  std::string address;
  if (auto a = p.data_src.find(tag)) {
    address = decode_html_entities(a->group(1));
  } else if (auto b = p.src.find(tag)) {
    address = decode_html_entities(b->group(1));
  }
  if (address.rfind("//", 0) == 0) address = "https:" + address;
  if (!is_web_address(address) && !base.empty() && !address.empty()) {
    const auto joined = url::join(base, text::trim_white_space(address));
    if (joined && (joined->scheme == "http" || joined->scheme == "https")) address = joined->href();
  }
  if (!is_web_address(address)) return " ";
  std::string alt;
  if (auto a = p.alt.find(tag)) {
    for (char c : decode_html_entities(a->group(1))) {
      if (c != '[' && c != ']') alt += c;
    }
  }
  aside.images.push_back("![" + alt + "](" + address + ")");
  return "\n\n" + mark(kImageMark, aside.images.size() - 1) + "\n\n";
}

// Tags inside code: "<" and a letter, "/" or "!" up to the next ">"; any
// other "<" is the code's own.
std::string strip_code_tags(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  for (std::size_t i = 0; i < html.size(); ++i) {
    if (html[i] == '<' && i + 1 < html.size()) {
      const char n = html[i + 1];
      if ((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || n == '/' || n == '!') {
        const std::size_t close = html.find('>', i);
        if (close != std::string_view::npos) {
          i = close;
          continue;
        }
      }
    }
    out += html[i];
  }
  return out;
}

// A <pre> block as a fenced block: its text byte for byte (tags dropped,
// references decoded, CR LF as LF), the language of a "language-" or
// "lang-" class of the <pre> or its first <code>, a fence longer than any
// backtick run inside.
std::string code_markdown(const Patterns& p, const lr::Match& m, Aside& aside) {
  const std::string_view block = m.str();
  const std::string_view start_tag = block.substr(0, block.find('>') + 1);
  std::string_view inner = inner_of(m);
  std::string language;
  const auto language_of = [&](std::string_view tag) {
    if (const auto c = p.class_attr.find(tag))
      if (const auto l = p.language.find(c->group(1))) language = std::string(l->group(1));
  };
  language_of(start_tag);
  if (language.empty())
    if (const auto code = p.code_start.find(inner)) language_of(code->str());
  // A line break right after the start tag is not content.
  if (inner.starts_with("\r\n")) inner.remove_prefix(2);
  else if (inner.starts_with('\n')) inner.remove_prefix(1);
  std::string code = decode_html_entities(strip_code_tags(inner));
  std::string unix;
  unix.reserve(code.size());
  for (std::size_t i = 0; i < code.size(); ++i)
    if (!(code[i] == '\r' && i + 1 < code.size() && code[i + 1] == '\n')) unix += code[i];
  while (unix.ends_with('\n')) unix.pop_back();
  std::size_t longest = 0, run = 0;
  for (char c : unix) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  aside.code.push_back(fence + language + "\n" + unix + (unix.empty() ? "" : "\n") + fence);
  return "\n\n" + mark(kCodeMark, aside.code.size() - 1) + "\n\n";
}

// A line of the page's text made inert: markup that could start a tag, link
// brackets, backslashes (so none can undo an escape) and a leading fence are
// escaped; the images kept aside come back
// as Markdown (their addresses made inert the same way).
std::string inert_line(std::string_view line, const Aside& aside) {
  std::string out;
  out.reserve(line.size() + 8);
  if (line.starts_with("```") || line.starts_with("~~~")) out += '\\';
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (line.substr(i).starts_with(kMarkOpen)) {
      std::size_t end = 0;
      if (const auto index = mark_at(line, i, kImageMark, aside.images.size(), end)) {
        out += aside.images[*index];
        i = end - 1;
      } else {
        i += kMarkOpen.size() - 1;  // a stray mark is dropped
      }
      continue;
    }
    if (line.substr(i).starts_with(kCellBar)) {
      out += "\\|";
      i += kCellBar.size() - 1;
      continue;
    }
    if (c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return neutralize_markup(out);
}

// A cell's bars stand as a mark until the line is made inert, which writes
// them escaped.
std::string escape_cell(const std::string& cell) {
  std::string out;
  for (char c : cell) {
    if (c == '|') out += kCellBar;
    else out += c;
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

std::string inert_page_text(std::string_view text) {
  const Aside none;
  std::string out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::string clean(line);
    markdown_line::replace_all(clean, kMarkOpen, "");
    markdown_line::replace_all(clean, kCellBar, "");
    out += inert_line(clean, none);
    if (nl == std::string_view::npos) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

std::string web_clip_html_to_markdown(std::string_view html, std::string_view page_url) {
  const Patterns& p = patterns();
  const std::string base = base_address(p, html, page_url);
  Aside aside;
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
  markdown_line::replace_all(root, kMarkOpen, "");
  markdown_line::replace_all(root, kMarkClose, "");
  markdown_line::replace_all(root, kCellBar, "");
  // Code blocks and images are kept aside from the text passes.
  root = p.pre.replace_all(root, [&](const lr::Match& m) { return code_markdown(p, m, aside); });
  // 4-7. Images, tables, lists, stray items.
  root = p.img.replace_all(root, [&](const lr::Match& m) { return image_markdown(p, m, base, aside); });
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
    // Code blocks stand on lines of their own, the text around them apart.
    std::vector<std::string> pieces;
    std::string_view rest = line;
    for (;;) {
      std::size_t at = rest.find(std::string(kMarkOpen) + kCodeMark);
      std::size_t end = 0;
      std::optional<std::size_t> index;
      while (at != std::string_view::npos && !(index = mark_at(rest, at, kCodeMark, aside.code.size(), end)))
        at = rest.find(std::string(kMarkOpen) + kCodeMark, at + 1);
      const std::string text_part = text::trim_white_space(rest.substr(0, at));
      if (!text_part.empty()) pieces.push_back(inert_line(text_part, aside));
      if (at == std::string_view::npos) break;
      if (!pieces.empty() || (!out.empty() && !out.back().empty())) pieces.emplace_back();
      pieces.push_back(aside.code[*index]);
      pieces.emplace_back();
      rest = rest.substr(end);
    }
    bool full = false;
    for (std::string& piece : pieces) {
      if (piece.empty()) {
        if (!out.empty() && !out.back().empty()) out.emplace_back();
        continue;
      }
      if (!out.empty() && out.back() == piece) continue;
      bytes += piece.size();
      out.push_back(std::move(piece));
      if (bytes > kMarkdownLineBytesLimit) {
        full = true;
        break;
      }
    }
    if (full) break;
  }
  // 11-12.
  while (!out.empty() && out.back().empty()) out.pop_back();
  if (read_count) {
    if (!out.empty()) out.emplace_back();
    out.push_back(inert_line(*read_count, Aside{}));
  }
  std::string result;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) result += '\n';
    result += out[i];
  }
  return result;
}

}  // namespace quillora::clip
