// The related-notes section written when links are applied: the old text
// byte for byte, then one section holding one marked link per suggestion,
// as Markdown ("## 相关笔记", wiki links with a marker comment) or, for a
// text that begins like an HTML document, as an HTML list of marked spans.
// Reasons are escaped so that model output stays text in both forms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ai/links/suggestion.h"

namespace quillora::ai::links {

inline constexpr std::string_view kMarkdownHeading = "## 相关笔记";
inline constexpr std::string_view kMarkerPrefix = "<!--quillora-ai-link:";

bool is_html_note(std::string_view text);
std::string markdown_reason(std::string_view reason);
std::string html_reason(std::string_view reason);
std::string append_link_section(std::string_view text, const std::vector<LinkSuggestion>& suggestions);

}  // namespace quillora::ai::links
