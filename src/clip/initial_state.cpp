// The initial-state note strategy: the object literal assigned to
// window.__INITIAL_STATE__, read as JSON and searched for the best note.
#include <algorithm>

#include "clip/html_text.h"
#include "clip/html_to_markdown.h"
#include "clip/page_content.h"
#include "core/text.h"

namespace quillora::clip {
namespace {

// literal_end and initial_state_to_json both track string literals, so a brace or the word
// undefined inside quoted text is left alone.
constexpr std::string_view kMarker = "window.__INITIAL_STATE__";
// Score weights: one image counts as much as 120 characters of description, and a noteId member as
// much as 500.
constexpr std::size_t kImageWeight = 120;
constexpr std::size_t kNoteIdWeight = 500;

// The end (one past) of the object literal starting at `open`, or npos.
std::size_t literal_end(std::string_view s, std::size_t open) {
  // Depth counts only braces outside strings, so {"a":"}"} ends at its last character. A literal
  // whose braces never balance gives npos.
  long depth = 0;
  char quote = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not close the string.
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// The pointer refers into obj and lasts only as long as obj does. Both walkers check is_object
// before they call this.
const Json* member(const Json& obj, std::string_view name) {
  const auto it = obj.find(std::string(name));
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

// Replaces undefined, which JSON does not have, with null outside strings: {a:undefined} becomes
// {a:null}. Nothing else changes, so text that is not JSON in other ways is left for
// parse_page_json to reject.
std::string initial_state_to_json(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      out += c;
      // Copies an escape as a pair, so an escaped quote cannot end the string early; a lone
      // backslash at the end is copied by itself.
      if (c == '\\' && i + 1 < s.size()) {
        out += s[++i];
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      out += c;
    } else if (s.compare(i, 9, "undefined") == 0) {
      out += "null";
      // The loop's own ++i adds the ninth character of undefined.
      i += 8;
    } else {
      out += c;
    }
  }
  return out;
}

// Appends addresses in walk order without duplicates. An object stands for one image: its first
// string among the three keys is taken if it is an http or https address, and its other members
// are then not searched. With both urlDefault and url set to web addresses, only urlDefault is
// added.
void collect_image_urls(const Json& value, std::vector<std::string>& urls) {
  if (value.is_array()) {
    for (const auto& v : value) collect_image_urls(v, urls);
    return;
  }
  if (!value.is_object()) return;
  for (const char* key : {"urlDefault", "urlPre", "url"}) {
    const Json* m = member(value, key);
    if (m == nullptr || !m->is_string()) continue;
    const auto& u = m->get_ref<const std::string&>();
    if (u.rfind("https://", 0) == 0 || u.rfind("http://", 0) == 0) {
      if (std::find(urls.begin(), urls.end(), u) == urls.end()) urls.push_back(u);
      return;
    }
    // A string that is no web address ends the key search; the object's members are walked
    // instead.
    break;
  }
  for (const auto& [k, v] : value.items()) collect_image_urls(v, urls);
}

// Visits every object, parents before children, and keeps the highest score. An object qualifies
// with a non-blank desc plus either an image member or a noteId. A 40-character desc with 3 images
// and a noteId scores 40 + 360 + 500 = 900.
void find_note_candidate(const Json& value, std::optional<NoteCandidate>& best) {
  if (value.is_array()) {
    for (const auto& v : value) find_note_candidate(v, best);
    return;
  }
  if (!value.is_object()) return;
  const Json* desc = member(value, "desc");
  const std::string description =
      desc != nullptr && desc->is_string() ? text::trim_white_space(desc->get_ref<const std::string&>()) : "";
  if (!description.empty()) {
    const Json* images = member(value, "imageList");
    if (images == nullptr) images = member(value, "images");
    const bool has_note_id = member(value, "noteId") != nullptr;
    if (images != nullptr || has_note_id) {
      NoteCandidate c;
      const Json* title = member(value, "title");
      if (title == nullptr || !title->is_string()) title = member(value, "displayTitle");
      if (title != nullptr && title->is_string()) c.title = text::trim_white_space(title->get_ref<const std::string&>());
      c.description = description;
      if (images != nullptr) collect_image_urls(*images, c.images);
      c.score = text::code_point_count(description) + kImageWeight * c.images.size() +
                (has_note_id ? kNoteIdWeight : 0);
      // Strictly greater, so on a tie the candidate met first stays.
      if (!best || c.score > best->score) best = std::move(c);
    }
  }
  for (const auto& [k, v] : value.items()) find_note_candidate(v, best);
}

std::optional<ExtractedContent> extract_initial_state_note(std::string_view html) {
  const auto marker = html.find(kMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const auto open = html.find('{', marker + kMarker.size());
  if (open == std::string_view::npos) return std::nullopt;
  const auto end = literal_end(html, open);
  if (end == std::string_view::npos) return std::nullopt;
  const auto value = parse_page_json(initial_state_to_json(html.substr(open, end - open)));
  if (!value) return std::nullopt;
  std::optional<NoteCandidate> best;
  find_note_candidate(*value, best);
  if (!best) return std::nullopt;
  std::string body = inert_page_text(best->description);
  // The cap limits only the images written; the score has already counted them all.
  for (std::size_t i = 0; i < best->images.size() && i < kInitialStateImages; ++i) {
    if (!body.empty()) body += "\n\n";
    body += "![图片 " + std::to_string(i + 1) + "](" + neutralize_markup(best->images[i]) + ")";
  }
  if (!has_visible_char(body)) return std::nullopt;
  return ExtractedContent{std::move(body), truncate_chars(best->title, kExtractedTitleChars)};
}

}  // namespace quillora::clip
