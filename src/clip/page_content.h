// Content of a fetched page of a recognised social site, as Markdown.
//
// extract_page_content tries, in order: the page's initial-state note (not
// for Weibo or Zhihu), the kind's container classes, the Weibo text fields
// (Weibo only) and the JSON-LD articles; the first that gives text wins.
// Page JSON is read leniently about repeated members (the last one counts)
// and walked with members in ascending byte order. Pure; never fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clip/site_rules.h"
#include "core/json.h"

namespace quillora::clip {

inline constexpr std::size_t kExtractedTitleChars = 160;
inline constexpr std::size_t kInitialStateImages = 80;

struct ExtractedContent {
  std::string markdown;
  std::optional<std::string> title;
};

struct ArticleCandidate {
  std::size_t score = 0;
  std::string markdown;
  std::optional<std::string> title;
};

struct NoteCandidate {
  std::string title;
  std::string description;
  std::size_t score = 0;
  std::vector<std::string> images;
};

std::optional<ExtractedContent> extract_page_content(std::string_view html, ClipSiteKind kind);
void find_json_ld_article(const Json& value, std::optional<ArticleCandidate>& best);

// Page JSON: duplicates allowed (last wins), members sorted; none when it
// does not parse (also 128 levels deep).
std::optional<Json> parse_page_json(std::string_view text);

std::optional<ExtractedContent> extract_initial_state_note(std::string_view html);
std::string initial_state_to_json(std::string_view literal);
void find_note_candidate(const Json& value, std::optional<NoteCandidate>& best);
void collect_image_urls(const Json& value, std::vector<std::string>& urls);

}  // namespace quillora::clip
