// Small text operations over page HTML, shared by the conversion, the content
// extraction and the page title. Pure functions; none fails.
//
// All of them read pages with linear-time patterns: an unclosed tag or a
// huge attribute never makes a pass quadratic. extract_element_by_attribute
// and find_balanced_element pair start and end tags of one name through one
// scan of that name's tags, so many unclosed candidates cost one pass.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::clip {

// Every "<...>" (across lines) becomes one space.
std::string strip_html_tags(std::string_view text);
// "&nbsp;" "&amp;" "&lt;" "&gt;" "&quot;" "&#39;" in that order, then numeric
// references ("&#x41;", "&#65;"); out-of-range ones vanish, names stay.
std::string decode_html_entities(std::string_view text);
// Inner HTML of the first element whose start tag's first `attribute` match
// carries `value` (a class token for "class"; ASCII case ignored).
std::optional<std::string> extract_element_by_attribute(std::string_view html, std::string_view attribute,
                                                        std::string_view value);
// One line of plain text: breaks and blocks become spaces, tags stripped,
// references decoded, zero-width characters removed, white space collapsed.
std::string html_fragment_to_text(std::string_view fragment);

// Zero-width space, non-joiner, joiner and the byte-order mark removed.
std::string remove_zero_width(std::string_view text);
// Runs of White_Space collapsed to single spaces; trimmed.
std::string collapse_white_space(std::string_view text);
// True when the text holds a character that is not White_Space.
bool has_visible_char(std::string_view text);
// Characters that are not White_Space.
std::size_t visible_char_count(std::string_view text);

// Markup of a page made inert: a "<" before an ASCII letter, "/", "!" or "?"
// becomes "&lt;", so no start tag, end tag, comment or declaration is left.
std::string neutralize_markup(std::string_view text);

// The element that starts with the start tag [tag_start, tag_end) of `name`:
// the inner HTML's bounds, from the tag's end to the start of the end tag
// that balances it (same-name start tags nest unless they end in "/>").
struct ElementBounds {
  std::size_t inner_start = 0;
  std::size_t inner_end = 0;
};

// Pairs the tags of one name over one page; built once, asked many times.
class TagPairing {
 public:
  TagPairing(std::string_view html, std::string_view name);
  // Bounds of the element whose start tag ends at tag_end; none without a
  // balancing end tag.
  std::optional<ElementBounds> element_after(std::size_t tag_end) const;

 private:
  struct Tag {
    std::size_t start;
    std::size_t end;
    int step;  // +1 start tag, -1 end tag, 0 self-closing
  };
  std::vector<Tag> tags_;
  std::vector<long> close_of_;  // per tag index: the balancing end tag for a scan after it
  long close_at_begin_ = -1;    // the same for a scan from before the first tag
};

// The same look-up, many times over one page: the page is lowered once.
class AttributeLookup {
 public:
  explicit AttributeLookup(std::string_view html);
  std::optional<std::string> element(std::string_view attribute, std::string_view value);

 private:
  std::string_view html_;
  std::optional<std::string> lowered_;  // the page in ASCII lower case, once needed
  std::map<std::string, TagPairing> pairings_;
};

// The inner HTML of the first element whose start tag holds `wanted` (lower
// case; `lowered` is the page in ASCII lower case) and whose class or other
// attribute value passes `qualifies`. Only tags around a hit of `wanted` are
// looked at, so a page without it costs one search. `pairings` keeps the tag
// pairing per element name for later calls on the same page.
std::optional<std::string_view> element_with_attribute(std::string_view html, const std::string& lowered,
                                                       std::string_view wanted, std::string_view attribute,
                                                       const std::function<bool(std::string_view value)>& qualifies,
                                                       std::map<std::string, TagPairing>& pairings);

}  // namespace quillora::clip
