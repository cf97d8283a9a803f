/*
 * Finds [[...]] links in Markdown text and splits each into target, heading, block and label.
 * each_link walks the lines, leaves out fenced blocks and gathers the others into runs, which end
 * at a blank line, a fence or a line that starts a block. scan_inline searches one run, passing
 * over escapes and code spans, and has read_inside split each link before the visitor gets it.
 * parse, targets and has_links are built on each_link, so they agree on what counts as a link.
 */
#include "core/wiki_links.h"

#include <unordered_set>

#include "core/text.h"

namespace quillora::wiki_links {

namespace {

bool is_ascii_punct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// The line after its indentation and blockquote markers.
std::string_view block_text(std::string_view line) {
  const std::size_t at = line.find_first_not_of(" \t>");
  return at == std::string_view::npos ? std::string_view{} : line.substr(at);
}

std::size_t run_length(std::string_view s, std::size_t at, char c) {
  std::size_t n = 0;
  while (at + n < s.size() && s[at + n] == c) ++n;
  return n;
}

struct Fence {
  char mark = 0;
  std::size_t length = 0;
};

// A line that opens a fenced block: three or more "`" or "~"; after
// backticks the rest of the line holds none.
bool opens_fence(std::string_view line, Fence& fence) {
  const std::string_view t = block_text(line);
  if (t.empty() || (t[0] != '`' && t[0] != '~')) return false;
  const std::size_t n = run_length(t, 0, t[0]);
  if (n < 3) return false;
  // Without this test a line such as "```a``` b", which holds an inline span, would open a fence
  // and hide what follows.
  if (t[0] == '`' && t.find('`', n) != std::string_view::npos) return false;
  fence = {t[0], n};
  return true;
}

bool closes_fence(std::string_view line, const Fence& fence) {
  const std::string_view t = block_text(line);
  const std::size_t n = run_length(t, 0, fence.mark);
  // The closing run may be longer than the opening one: after "```", the line "````" closes the
  // block, but "``` x" does not.
  return n >= fence.length && is_blank(t.substr(n));
}

// A line that begins a block of its own (heading, quote, table row, list
// item), so that an inline code span does not run into it from above.
bool starts_block(std::string_view line) {
  const std::size_t at = line.find_first_not_of(" \t");
  if (at == std::string_view::npos) return false;
  const std::string_view t = line.substr(at);
  const char c = t[0];
  if (c == '#' || c == '>' || c == '|') return true;
  // The marker needs a blank or the end of the line after it, so "*word*" is not taken for a list
  // item.
  if ((c == '-' || c == '*' || c == '+') && (t.size() == 1 || t[1] == ' ' || t[1] == '\t')) return true;
  std::size_t d = 0;
  while (d < t.size() && d < 9 && t[d] >= '0' && t[d] <= '9') ++d;
  return d > 0 && d < t.size() && (t[d] == '.' || t[d] == ')') && (d + 1 == t.size() || t[d + 1] == ' ');
}

// The links of one run of paragraph lines.
void scan_inline(std::string_view text, std::size_t begin, std::size_t end,
                 const std::function<void(WikiLink&&)>& visit) {
  // Lengths of backtick runs known to have no closing run further on.
  std::unordered_set<std::size_t> unclosed;
  std::size_t i = begin;
  while (i < end) {
    const char c = text[i];
    // The escaped character is passed over with its backslash, so "\[[a]]" yields no link and an
    // escaped backtick opens no code span.
    if (c == '\\' && i + 1 < end && is_ascii_punct(text[i + 1])) {
      i += 2;
      continue;
    }
    if (c == '`') {
      const std::size_t n = run_length(text.substr(0, end), i, '`');
      std::size_t j = i + n;
      bool closed = false;
      // A length already known to have no closing run is not searched for again, which spares text
      // with many stray backticks repeated scans to the end.
      if (!unclosed.contains(n)) {
        while (j < end) {
          const std::size_t tick = text.find('`', j);
          if (tick == std::string_view::npos || tick >= end) break;
          const std::size_t m = run_length(text.substr(0, end), tick, '`');
          if (m == n) {
            closed = true;
            j = tick + m;
            break;
          }
          j = tick + m;
        }
        if (!closed) unclosed.insert(n);
      }
      i = closed ? j : i + n;
      continue;
    }
    if (c == '[' && i + 1 < end && text[i + 1] == '[') {
      // Stopping at "[" makes "[[[a]]" fail at the first bracket and match from the second.
      std::size_t k = i + 2;
      while (k < end && text[k] != '[' && text[k] != ']' && text[k] != '\n') ++k;
      if (k > i + 2 && k + 1 < end && text[k] == ']' && text[k + 1] == ']') {
        WikiLink link;
        if (read_inside(text.substr(i + 2, k - i - 2), link)) {
          link.embed = i > begin && text[i - 1] == '!';
          // text is the whole input, so the offset is not relative to the run.
          link.offset = i;
          visit(std::move(link));
        }
        i = k + 2;
        continue;
      }
    }
    ++i;
  }
}

}  // namespace

// Splits what stands between the brackets: "Note#Part|see" gives target "Note", heading "Part" and
// label "see". embed and offset are left to the caller.
bool read_inside(std::string_view inside, WikiLink& out) {
  std::string_view head = inside;
  out.label.clear();
  if (const std::size_t bar = inside.find('|'); bar != std::string_view::npos) {
    head = inside.substr(0, bar);
    // In "a\|b" the backslash only escapes the bar, so it must not stay in the target.
    if (!head.empty() && head.back() == '\\') head.remove_suffix(1);
    out.label = text::trim_white_space(inside.substr(bar + 1));
  }
  out.heading.clear();
  out.block.clear();
  const std::size_t hash = head.find('#');
  if (hash != std::string_view::npos) {
    const std::string_view rest = head.substr(hash + 1);
    if (!rest.empty() && rest[0] == '^') {
      out.block = text::trim_white_space(rest.substr(1));
    } else {
      out.heading = text::trim_white_space(rest);
    }
  }
  out.target = text::trim_white_space(head.substr(0, hash));
  // An empty target is accepted when there is a "#", as in "#Part"; "|x" is refused.
  return !out.target.empty() || hash != std::string_view::npos;
}

std::string target_of(std::string_view inside) {
  WikiLink link;
  read_inside(inside, link);
  return std::move(link.target);
}

void each_link(std::string_view text, const std::function<void(WikiLink&&)>& visit) {
  if (text.find("[[") == std::string_view::npos) return;
  // Lines in fenced blocks are skipped; the rest is cut into runs of
  // paragraph lines, each scanned on its own.
  bool in_fence = false;
  Fence fence;
  std::size_t run = std::string_view::npos;  // start of the open run
  std::size_t pos = 0;
  auto flush = [&](std::size_t at) {
    if (run != std::string_view::npos && at > run) scan_inline(text, run, at, visit);
    run = std::string_view::npos;
  };
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    const std::size_t line_end = nl == std::string_view::npos ? text.size() : nl;
    const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(pos, line_end - pos);
    if (in_fence) {
      if (closes_fence(line, fence)) in_fence = false;
    } else if (opens_fence(line, fence)) {
      flush(pos);
      in_fence = true;
    } else if (is_blank(line)) {
      flush(pos);
    } else {
      // Flushing first makes this line begin a new run, so a stray backtick in one list item
      // cannot pair with one in the next.
      if (run != std::string_view::npos && starts_block(line)) flush(pos);
      if (run == std::string_view::npos) run = pos;
    }
    pos = next;
  }
  // A fence still open here hides everything to the end; the run before it was flushed when it
  // opened.
  if (!in_fence) flush(text.size());
}

std::vector<WikiLink> parse(std::string_view text) {
  std::vector<WikiLink> out;
  each_link(text, [&](WikiLink&& link) { out.push_back(std::move(link)); });
  return out;
}

std::vector<std::string> targets(std::string_view text) {
  std::vector<std::string> out;
  each_link(text, [&](WikiLink&& link) { out.push_back(std::move(link.target)); });
  return out;
}

bool has_links(std::string_view text) {
  bool found = false;
  each_link(text, [&](WikiLink&&) { found = true; });
  return found;
}

}  // namespace quillora::wiki_links
