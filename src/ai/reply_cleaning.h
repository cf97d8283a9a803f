// What the assistant commands make of a model's reply: the summary's points
// and the tag list. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillora::ai {

inline constexpr std::size_t kMaxSummaryPoints = 5;
inline constexpr std::string_view kTagParseError = "解析标签失败: ";

// At most five "- " points from the reply's lines (headings, fence lines and
// table rows skipped; bullets and list numbers removed; points of fewer than
// two characters dropped), or the whole reply trimmed when no line qualifies.
// A leading run of digits, "." and "、" counts as a list number only when it
// ends in "." or "、" or is followed by white space, so "2024年计划" keeps its year.
std::string clean_summary(std::string_view reply);

// The reply as a bare JSON array of strings, unchanged; throws Error
// "解析标签失败: " and the reader's text otherwise.
std::vector<std::string> parse_tags(std::string_view reply);

}  // namespace quillora::ai
