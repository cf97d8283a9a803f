#include "ai/strip_images.h"

#include <array>
#include <cstddef>
#include <optional>

#include "core/regex.h"

namespace quillora::ai {
namespace {

// Case-insensitive match of one ASCII letter of a pattern at `pos`; Unicode
// case folding also maps U+017F (long s) to "s" and U+212A (Kelvin sign) to "k".
std::size_t letter_at(std::string_view s, std::size_t pos, char lower) {
  if (pos >= s.size()) return 0;
  const char c = s[pos];
  if (c == lower || c == lower - 32) return 1;
  if (lower == 's' && s.substr(pos, 2) == "\xC5\xBF") return 2;
  if (lower == 'k' && s.substr(pos, 3) == "\xE2\x84\xAA") return 3;
  return 0;
}

// Bytes of `word` matched case-insensitively at pos, or 0.
std::size_t word_at(std::string_view s, std::size_t pos, std::string_view word) {
  std::size_t at = pos;
  for (char w : word) {
    const std::size_t n = letter_at(s, at, w);
    if (n == 0) return 0;
    at += n;
  }
  return at - pos;
}

constexpr std::array<std::string_view, 8> kImageExtensions = {"png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "ico"};

// The length of "." and an image extension at pos (first alternative that
// matches, as the pattern orders them), or 0.
std::size_t image_extension_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size() || s[pos] != '.') return 0;
  for (auto ext : kImageExtensions) {
    if (const std::size_t n = word_at(s, pos + 1, ext)) return 1 + n;
  }
  return 0;
}

// A drive letter: [a-zA-Z] under case folding.
std::size_t drive_letter_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  const char c = s[pos];
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 1;
  if (s.substr(pos, 2) == "\xC5\xBF") return 2;
  if (s.substr(pos, 3) == "\xE2\x84\xAA") return 3;
  return 0;
}

// Applies a per-line matcher: find(line, from) gives the next match [start, end) in the line.
template <class Find>
std::string replace_in_lines(std::string_view text, Find find) {
  std::string out;
  out.reserve(text.size());
  std::size_t line_start = 0;
  while (line_start <= text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::string_view line = text.substr(line_start, line_end - line_start);
    std::size_t from = 0;
    while (auto m = find(line, from)) {
      out.append(line.substr(from, m->first - from));
      out.append(kImagePlaceholder);
      from = m->second;
    }
    out.append(line.substr(from));
    if (line_end == text.size()) break;
    out.push_back('\n');
    line_start = line_end + 1;
  }
  return out;
}

using Span = std::optional<std::pair<std::size_t, std::size_t>>;

// Rule 4 within one line. From a start at a drive letter, ":\" the path runs
// over whole backslash segments; greedy matching takes the rightmost image
// extension whose "." lies at or after the start + 3. So a line has at most
// one match: from the first drive start before that "." to the extension's end.
Span find_windows_path(std::string_view line, std::size_t from) {
  std::optional<std::size_t> last_dot;
  std::size_t last_end = 0;
  for (std::size_t i = line.size(); i-- > from;) {
    if (line[i] != '.') continue;
    if (const std::size_t n = image_extension_at(line, i)) {
      last_dot = i;
      last_end = i + n;
      break;
    }
  }
  if (!last_dot) return std::nullopt;
  for (std::size_t s = from; s < *last_dot; ++s) {
    const std::size_t n = drive_letter_at(line, s);
    if (n == 0) continue;
    if (line.substr(s + n, 2) == ":\\" && s + n + 2 <= *last_dot) return std::make_pair(s, last_end);
  }
  return std::nullopt;
}

// Rule 1 within one line. The lazy parts take the first "](" after "![", the
// first image extension after it and the first ")" after that; when that
// chain fails for one "![" it fails for every later one too.
Span find_markdown_image(std::string_view line, std::size_t from) {
  const std::size_t start = line.find("![", from);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t close = line.find("](", start + 2);
  if (close == std::string_view::npos) return std::nullopt;
  for (std::size_t p = line.find('.', close + 2); p != std::string_view::npos; p = line.find('.', p + 1)) {
    if (const std::size_t n = image_extension_at(line, p)) {
      const std::size_t paren = line.find(')', p + n);
      if (paren == std::string_view::npos) return std::nullopt;
      return std::make_pair(start, paren + 1);
    }
  }
  return std::nullopt;
}

const regex::Regex& html_image() {
  static const regex::Regex re(R"(<img\b[^>]*>)", regex::Options{.case_insensitive = true});
  return re;
}
const regex::Regex& data_uri() {
  static const regex::Regex re(R"(data:image/[a-zA-Z0-9.+-]+;base64,[a-zA-Z0-9+/=\s-]+)",
                               regex::Options{.case_insensitive = true});
  return re;
}
const regex::Regex& braced_guid() {
  static const regex::Regex re(R"(\{[0-9A-F-]+\}\.(?:png|jpg|jpeg|gif|webp))", regex::Options{.case_insensitive = true});
  return re;
}

}  // namespace

std::string strip_markdown_images(std::string_view text) { return replace_in_lines(text, find_markdown_image); }

std::string strip_windows_image_paths(std::string_view text) { return replace_in_lines(text, find_windows_path); }

std::string strip_images(std::string_view text) {
  std::string s = strip_markdown_images(text);
  s = html_image().replace_all(s, kImagePlaceholder);
  s = data_uri().replace_all(s, kImagePlaceholder);
  s = strip_windows_image_paths(s);
  s = braced_guid().replace_all(s, kImagePlaceholder);
  return s;
}

}  // namespace quillora::ai
