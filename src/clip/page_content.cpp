/*
 * Finds the main text and title of a page by trying one source after another, each giving none so
 * that the next can run. Sources holding HTML pass through web_clip_html_to_markdown and count
 * only if visible characters remain. Sources holding JSON go through parse_page_json and a
 * recursive walk that carries the best candidate so far in an optional owned by the caller.
 * Nothing is kept between calls except constant tables and compiled patterns.
 */
#include "clip/page_content.h"

#include <map>

#include "clip/html_text.h"
#include "clip/html_to_markdown.h"
#include "clip/patterns.h"
#include "core/text.h"

namespace quillora::clip {
namespace {

namespace lr = linear_regex;

// The order is the priority: container_search returns the first class that yields text. Kinds
// other than Zhihu and Weibo share the last list.
const std::vector<std::string_view>& container_classes(ClipSiteKind kind) {
  static const std::vector<std::string_view> zhihu = {"RichContent-inner", "Post-RichTextContainer",
                                                      "CopyrightRichText-richText"};
  static const std::vector<std::string_view> weibo = {"WB_editor_iframe", "article-content", "detail_wbtext",
                                                      "main_editor"};
  static const std::vector<std::string_view> other = {"note-content", "note-text", "note-desc"};
  return kind == ClipSiteKind::Zhihu ? zhihu : kind == ClipSiteKind::Weibo ? weibo : other;
}

std::optional<ExtractedContent> container_search(std::string_view html, ClipSiteKind kind) {
  std::map<std::string, TagPairing> pairings;
  // ASCII lowering changes no byte count, so offsets in lowered are also offsets in html.
  const std::string lowered = text::ascii_lower(html);
  for (std::string_view class_name : container_classes(kind)) {
    const std::string wanted = text::ascii_lower(class_name);
    // The class attribute is matched by substring without regard to ASCII case, so note-text also
    // accepts an element with class "Note-Text-wrap".
    const auto inner = element_with_attribute(
        html, lowered, wanted, "class",
        [&](std::string_view cls) { return text::ascii_lower(cls).find(wanted) != std::string::npos; }, pairings);
    if (!inner) continue;
    std::string markdown = web_clip_html_to_markdown(*inner);
    // An element with fewer than two visible characters does not end the search; the next class is
    // tried.
    if (visible_char_count(markdown) >= 2) return ExtractedContent{std::move(markdown), extract_page_title(html)};
  }
  return std::nullopt;
}

std::optional<ExtractedContent> weibo_text_fields(std::string_view html) {
  for (std::string_view key : {std::string_view("longTextContent"), std::string_view("articleBody")}) {
    // Owns the pattern when the cache does not, so it must outlive the field reference below.
    std::unique_ptr<lr::LinearRegex> spare;
    const lr::LinearRegex& field =
        pattern::cached(R"re((?s)")re" + lr::escape(key) + R"re("\s*:\s*"((?:\\.|[^"\\])*)")re", spare);
    const auto m = field.find(html);
    if (!m) continue;
    std::string decoded;
    try {
      // The captured group is the raw inside of a JSON string. Putting the quotes back lets the
      // JSON parser undo the escapes: <p>a<\/p> becomes <p>a</p> before the HTML conversion.
      const Json v = json::parse_strict("\"" + std::string(m->group(1)) + "\"");
      if (!v.is_string()) continue;
      decoded = v.get<std::string>();
    } catch (const std::exception&) {
      // A value the parser rejects only rules out this key; the next one is still tried.
      continue;
    }
    if (!has_visible_char(decoded)) continue;
    std::string markdown = web_clip_html_to_markdown(decoded);
    if (!has_visible_char(markdown)) continue;
    return ExtractedContent{std::move(markdown), extract_page_title(html)};
  }
  return std::nullopt;
}

std::optional<ExtractedContent> json_ld_articles(std::string_view html) {
  // Compiled once. The character after the tag name may not be a word character, so <scripts> does
  // not match, and the lazy body stops at the first closing tag.
  static const lr::LinearRegex script(std::string(R"((?is)<script((?:[^)") + std::string(lr::kWordChar) +
                                      R"(>][^>]*)?)>(.*?)</script>)");
  if (!script.ok()) return std::nullopt;
  std::optional<ArticleCandidate> best;
  script.for_each(html, [&](const lr::Match& m) {
    const std::string attrs = text::ascii_lower(m.group(1));
    if (attrs.find("ld+json") == std::string::npos) return true;
    if (auto value = parse_page_json(text::trim_white_space(m.group(2)))) find_json_ld_article(*value, best);
    return true;
  });
  // All ld+json scripts compete for the same best, so the longest article on the page wins, not
  // the first.
  if (!best) return std::nullopt;
  return ExtractedContent{std::move(best->markdown), std::move(best->title)};
}

}  // namespace

// Turns a parse exception into none, so one malformed block costs only itself and the caller goes
// on.
std::optional<Json> parse_page_json(std::string_view text) {
  try {
    json::StrictOptions options;
    options.reject_duplicates = false;
    return json::sort_members(json::parse_strict(text, options));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Walks arrays and objects to any depth the parser let through, so articles nested inside other
// objects are found too. The score is the count of visible characters after conversion.
void find_json_ld_article(const Json& value, std::optional<ArticleCandidate>& best) {
  if (value.is_array()) {
    for (const auto& v : value) find_json_ld_article(v, best);
    return;
  }
  if (!value.is_object()) return;
  const auto type = value.find("@type");
  // Dumping the value handles a string and an array alike: ["Thing","Article"] matches. The test
  // is by substring, so TechArticle passes as well.
  const std::string type_text = type == value.end() ? std::string() : type->dump();
  bool is_article = false;
  for (const char* t : {"Article", "NewsArticle", "BlogPosting", "SocialMediaPosting", "Answer"}) {
    is_article = is_article || type_text.find(t) != std::string::npos;
  }
  if (is_article) {
    std::string source;
    for (const char* key : {"articleBody", "text", "description"}) {
      const auto it = value.find(key);
      // The first key that holds a string is used, even when that string is empty; later keys are
      // then not read.
      if (it != value.end() && it->is_string()) {
        source = it->get<std::string>();
        break;
      }
    }
    std::string markdown = web_clip_html_to_markdown(source);
    const std::size_t score = visible_char_count(markdown);
    // On equal scores the earlier article stays.
    if (score >= 2 && (!best || score > best->score)) {
      std::optional<std::string> title;
      const auto headline = value.find("headline");
      const auto name = value.find("name");
      // A headline that is not a string falls through to name; with neither, the title stays
      // unset.
      if (headline != value.end() && headline->is_string()) {
        title = truncate_chars(std::optional<std::string>(headline->get<std::string>()), kExtractedTitleChars);
      } else if (name != value.end() && name->is_string()) {
        title = truncate_chars(std::optional<std::string>(name->get<std::string>()), kExtractedTitleChars);
      }
      best = ArticleCandidate{score, std::move(markdown), std::move(title)};
    }
  }
  for (const auto& [k, v] : value.items()) find_json_ld_article(v, best);
}

std::optional<ExtractedContent> extract_page_content(std::string_view html, ClipSiteKind kind) {
  if (kind != ClipSiteKind::Weibo && kind != ClipSiteKind::Zhihu) {
    if (auto found = extract_initial_state_note(html)) return found;
  }
  if (auto found = container_search(html, kind)) return found;
  if (kind == ClipSiteKind::Weibo) {
    if (auto found = weibo_text_fields(html)) return found;
  }
  return json_ld_articles(html);
}

}  // namespace quillora::clip
