/*
 * Turns page HTML into plain text and finds the inner HTML of an element by an attribute.
 * html_fragment_to_text chains the text helpers: tag removal, entity decoding, zero-width removal,
 * then white-space collapsing; the scans by character share next_code_point, which moves forward
 * on every call. The look-ups go from AttributeLookup, which keeps a lowered copy of the page,
 * through element_with_attribute to TagPairing, which matches start and end tags by running sums.
 * Patterns built from a tag or attribute name come from one mutex-guarded cache that lives as long
 * as the process.
 */
#include "clip/html_text.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "clip/patterns.h"
#include "core/text.h"

namespace quillora::clip {
namespace {

namespace lr = linear_regex;

// White_Space, without a property lookup for ASCII (tab to carriage return, space).
bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return text::is_white_space(c);
}

bool is_zero_width(char32_t c) { return c == 0x200B || c == 0x200C || c == 0x200D || c == 0xFEFF; }

// Decodes one code point at i (invalid bytes as U+FFFD of one byte).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length, and 0 marks a byte that cannot start a character. E2 80 8B has
  // length 3 and builds up as 2, 0x80, 0x200B.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return text::kReplacementChar;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the byte that broke the sequence is read again as a
      // possible start.
      ++i;
      return text::kReplacementChar;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  i += len;
  return c;
}

// `from` must not be empty, or `pos` would never advance. Inserted text is not searched again
// within the same call.
std::string simple_replace(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  bool any = false;
  while (true) {
    const auto hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    any = true;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  if (!any) return text;
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

namespace pattern {

// The reference points into the cache, whose entries are never removed, or, when the cache is
// full, at the pattern now held by `spare`. The caller must therefore keep `spare` alive as long
// as it uses the result.
const lr::LinearRegex& cached(const std::string& p, std::unique_ptr<lr::LinearRegex>& spare) {
  constexpr std::size_t kMaxCached = 256;
  static std::mutex mutex;
  static std::unordered_map<std::string, std::unique_ptr<lr::LinearRegex>> cache;
  {
    std::lock_guard lock(mutex);
    if (const auto it = cache.find(p); it != cache.end()) return *it->second;
  }
  // Compiling outside the lock does not hold up other threads. One of them may store the same
  // pattern meanwhile, hence the second look-up; the copy made here is then dropped.
  auto compiled = std::make_unique<lr::LinearRegex>(p);
  std::lock_guard lock(mutex);
  if (const auto it = cache.find(p); it != cache.end()) return *it->second;
  if (cache.size() >= kMaxCached) {
    spare = std::move(compiled);
    return *spare;
  }
  return *cache.emplace(p, std::move(compiled)).first->second;
}

}  // namespace pattern

std::string strip_html_tags(std::string_view text) {
  if (text.find('<') == std::string_view::npos) return std::string(text);
  if (!text::is_valid_utf8(text)) {
    // "[^>]" matches no invalid byte: the pattern itself decides there.
    static const lr::LinearRegex re(R"((?s)<[^>]+>)");
    return re.replace_all(text, " ");
  }
  // In valid text "[^>]+" is every run of characters without ">", so each
  // match is a "<", at least one character other than ">", and the next ">".
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const auto open = text.find('<', pos);
    const auto close = open == std::string_view::npos || open + 1 >= text.size() ? std::string_view::npos
                                                                                  : text.find('>', open + 1);
    if (close == std::string_view::npos) break;  // no later "<" can close either
    if (close == open + 1) {                     // "<>" is text
      // Copies the "<" and leaves the ">" for the next round, where it goes out as plain text.
      out.append(text.substr(pos, close - pos));
      pos = close;
      continue;
    }
    out.append(text.substr(pos, open - pos));
    out += ' ';
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

std::string decode_html_entities(std::string_view input) {
  std::string text(input);
  if (text.find('&') == std::string::npos) return text;
  // Each pass works on the result of the one before, so the order shows: "&amp;lt;" becomes "&lt;"
  // and then "<", and "&amp;#65;" ends as "A".
  text = simple_replace(std::move(text), "&nbsp;", " ");
  text = simple_replace(std::move(text), "&amp;", "&");
  text = simple_replace(std::move(text), "&lt;", "<");
  text = simple_replace(std::move(text), "&gt;", ">");
  text = simple_replace(std::move(text), "&quot;", "\"");
  text = simple_replace(std::move(text), "&#39;", "'");
  // Numeric references, "&#(x[0-9a-fA-F]+|[0-9]+);" read directly: the
  // pattern is ASCII only and its runs end where their class ends.
  std::string out;
  std::size_t copied = 0;
  for (std::size_t amp = text.find("&#"); amp != std::string::npos; amp = text.find("&#", amp + 1)) {
    std::size_t start = amp + 2;
    const bool hex = start < text.size() && text[start] == 'x';
    if (hex) ++start;
    std::size_t end = start;
    const auto in_run = [hex](char c) {
      return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    };
    while (end < text.size() && in_run(text[end])) ++end;
    // An incomplete reference such as "&#;" stays in the text, and the search goes on behind its
    // "&".
    if (end == start || end >= text.size() || text[end] != ';') continue;
    std::uint32_t value = 0;
    const auto [last, ec] = std::from_chars(text.data() + start, text.data() + end, value, hex ? 16 : 10);
    out.append(text, copied, amp - copied);
    // An overflowing value, one above 0x10FFFF or a surrogate writes nothing, yet `copied` still
    // moves past it: "a&#xD800;b" gives "ab".
    if (ec == std::errc() && last == text.data() + end && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) {
      out += text::to_utf8(static_cast<char32_t>(value));
    }
    copied = end + 1;
    amp = end;
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

TagPairing::TagPairing(std::string_view html, std::string_view name) {
  std::unique_ptr<lr::LinearRegex> spare;
  const lr::LinearRegex& re = pattern::cached(pattern::tag_pair(text::ascii_lower(name)), spare);
  re.for_each(html, [&](const lr::Match& m) {
    const std::string_view t = m.str();
    const int step = t.rfind("</", 0) == 0 ? -1 : (t.size() >= 2 && t.substr(t.size() - 2) == "/>") ? 0 : 1;
    tags_.push_back(Tag{m.start(), m.end(), step});
    return true;
  });
  // close_of_[i]: the first j > i whose running sum is one below that after i.
  close_of_.assign(tags_.size(), -1);
  std::vector<long> sums(tags_.size());
  long sum = 0;
  // Steps of +1 +1 -1 -1 give the sums 1 2 1 0. Tag 0 is closed by the first later sum of 0, at
  // tag 3, and tag 1 by the first later sum of 1, at tag 2. A step changes the sum by at most 1,
  // so the tag that first goes one lower is an end tag.
  for (std::size_t i = 0; i < tags_.size(); ++i) sums[i] = sum += tags_[i].step;
  std::unordered_map<long, long> first_at;
  // Going backwards, each write replaces a larger index, so first_at holds the nearest tag to the
  // right for every sum, and one pass finds all partners.
  for (std::size_t r = tags_.size(); r-- > 0;) {
    const auto it = first_at.find(sums[r] - 1);
    close_of_[r] = it == first_at.end() ? -1 : it->second;
    first_at[sums[r]] = static_cast<long>(r);
  }
  // By now first_at covers the whole list; the first sum of -1 belongs to the first end tag that
  // no earlier start tag accounts for.
  const auto it = first_at.find(-1);
  close_at_begin_ = it == first_at.end() ? -1 : it->second;
}

std::optional<ElementBounds> TagPairing::element_after(std::size_t tag_end) const {
  // `k` is the first tag starting at or after tag_end, so k - 1 is the start tag asked about when
  // tag_end is its end. The binary search needs tags_ in page order, as the scan fills it.
  const auto k = static_cast<std::size_t>(
      std::lower_bound(tags_.begin(), tags_.end(), tag_end,
                       [](const Tag& t, std::size_t pos) { return t.start < pos; }) -
      tags_.begin());
  const long close = k == 0 ? close_at_begin_ : close_of_[k - 1];
  if (close < 0) return std::nullopt;
  return ElementBounds{tag_end, tags_[static_cast<std::size_t>(close)].start};
}

std::optional<std::string_view> element_with_attribute(std::string_view html, const std::string& lowered,
                                                       std::string_view wanted, std::string_view attribute,
                                                       const std::function<bool(std::string_view value)>& qualifies,
                                                       std::map<std::string, TagPairing>& pairings) {
  static const lr::LinearRegex open_tag(pattern::kOpenTag);
  std::unique_ptr<lr::LinearRegex> spare;
  const lr::LinearRegex& attr = pattern::cached(pattern::attribute_value(text::ascii_lower(attribute)), spare);
  if (!open_tag.ok() || !attr.ok()) return std::nullopt;
  if (wanted.empty() || lowered.find(wanted) == std::string::npos) return std::nullopt;
  std::optional<std::string_view> found;
  std::size_t next_hit = 0;
  bool first = true;
  open_tag.for_each(html, [&](const lr::Match& tag) {
    // The hit is kept between tags and searched anew only once it lies before the current tag.
    // Offsets found in `lowered` are compared with those of `html`, so both must have the same
    // length and positions.
    if (first || next_hit < tag.start()) next_hit = lowered.find(wanted, tag.start());
    first = false;
    if (next_hit == std::string::npos) return false;
    if (next_hit >= tag.end()) return true;
    const auto m = attr.find(tag.str());
    // The hit may lie in another attribute or inside a longer word, so the attribute's own value
    // decides.
    if (!m || !qualifies(m->group(1))) return true;
    const std::string name = text::ascii_lower(tag.group(1));
    auto it = pairings.find(name);
    // Pairings hold offsets into this page and must not be carried over to another one.
    if (it == pairings.end()) it = pairings.emplace(name, TagPairing(html, name)).first;
    const auto bounds = it->second.element_after(tag.end());
    // An element without a balancing end tag is passed over, and a later tag can still match.
    if (!bounds) return true;
    found = html.substr(bounds->inner_start, bounds->inner_end - bounds->inner_start);
    return false;
  });
  return found;
}

std::optional<std::string> extract_element_by_attribute(std::string_view html, std::string_view attribute,
                                                        std::string_view value) {
  return AttributeLookup(html).element(attribute, value);
}

// Keeps only a view, so the page text must outlive this object.
AttributeLookup::AttributeLookup(std::string_view html) : html_(html) {}

std::optional<std::string> AttributeLookup::element(std::string_view attribute, std::string_view value) {
  const bool is_class = text::ascii_iequals(attribute, "class");
  const auto qualifies = [&](std::string_view got) {
    if (!is_class) return text::ascii_iequals(got, value);
    std::size_t pos = 0;
    // A class value is split into tokens: "card main" matches "main" but not "mai". After a
    // trailing separator `pos` equals the size; the piece is then empty and the loop ends.
    while (pos <= got.size()) {
      const auto sep = got.find_first_of(" \t\n\f\r", pos);
      const auto piece = got.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
      if (!piece.empty() && text::ascii_iequals(piece, value)) return true;
      if (sep == std::string_view::npos) break;
      pos = sep + 1;
    }
    return false;
  };
  // The page is lowered only once some look-up's value is in it.
  const std::string wanted = text::ascii_lower(value);
  if (!lowered_) {
    const auto ascii_lower_char = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Hash and comparison both fold ASCII case, because the searcher needs characters that compare
    // equal to hash alike. A page without the value costs this search but no lowered copy.
    const std::boyer_moore_horspool_searcher searcher(
        wanted.begin(), wanted.end(), [&](char c) { return std::hash<char>()(ascii_lower_char(c)); },
        [&](char a, char b) { return ascii_lower_char(a) == ascii_lower_char(b); });
    if (std::search(html_.begin(), html_.end(), searcher) == html_.end()) return std::nullopt;
    lowered_ = text::ascii_lower(html_);
  }
  const auto inner = element_with_attribute(html_, *lowered_, wanted, attribute, qualifies, pairings_);
  if (!inner) return std::nullopt;
  return std::string(*inner);
}

std::string remove_zero_width(std::string_view s) {
  // Every zero-width character starts with one of these lead bytes.
  if (s.find_first_of("\xE2\xEF") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t from = i;
    const char32_t c = next_code_point(s, i);
    // The original bytes are copied instead of the decoded character, so invalid bytes pass
    // through unchanged.
    if (!is_zero_width(c)) out.append(s.substr(from, i - from));
  }
  return out;
}

std::string collapse_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t from = i;
    const char32_t c = next_code_point(s, i);
    if (is_white_space(c)) {
      // A space is owed only once something has been written, which trims the front; one still
      // owed at the end is never written, which trims the back. "  a \n b " gives "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(s.substr(from, i - from));
  }
  return out;
}

bool has_visible_char(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!is_white_space(next_code_point(s, i))) return true;
  }
  return false;
}

// Counts code points, not bytes: a visible three-byte character adds 1.
std::size_t visible_char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (!is_white_space(next_code_point(s, i))) ++n;
  }
  return n;
}

std::string html_fragment_to_text(std::string_view fragment) {
  static const lr::LinearRegex br(R"((?is)<br\s*/?>)");
  static const lr::LinearRegex blocks(R"((?is)</?(?:p|div|section|blockquote|pre)[^>]*>)");
  // Every tag pattern starts with "<": text without one keeps its tags' passes from running.
  std::string s(fragment);
  if (fragment.find('<') != std::string_view::npos) {
    s = br.replace_all(fragment, " ");
    s = blocks.replace_all(s, " ");
    s = strip_html_tags(s);
  }
  // Decoding must follow the stripping: "1 &lt; 2 &gt; 0" would otherwise lose its middle as a
  // tag. Zero-width removal comes after it so that "&#8203;" (0x200B) goes too, and collapsing
  // comes last to merge the spaces that tags left.
  s = decode_html_entities(s);
  return collapse_white_space(remove_zero_width(s));
}

// "<b" becomes "&lt;b", while "a < b" and a "<" at the very end stay as they are. "&" is not
// touched, so a second run changes nothing.
std::string neutralize_markup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<' && i + 1 < s.size()) {
      const char n = s[i + 1];
      if ((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || n == '/' || n == '!' || n == '?') {
        out += "&lt;";
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace quillora::clip
