// The page patterns shared by the clip modules, in linear_regex syntax.
//
// A word boundary next to an ASCII name is spelt out: before the name the
// preceding character must not be a Unicode word character (or the name
// starts the text); after a tag name the next character is not one either.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/linear_regex.h"

namespace quillora::clip::pattern {

// Where a tag name ends: the rest of the tag up to ">" starts with no word
// character (the name's own "\b[^>]*>").
inline const std::string kAfterTagName =
    std::string("(?:[^") + std::string(linear_regex::kWordChar) + ">][^>]*)?>";
// A word boundary before an ASCII name; consumes the preceding character.
inline const std::string kBeforeName = std::string("(?:^|[^") + std::string(linear_regex::kWordChar) + "])";

// A compiled pattern from a process-wide cache (bounded; beyond it the
// pattern is compiled for this call alone and kept by `spare`).
const linear_regex::LinearRegex& cached(const std::string& pattern, std::unique_ptr<linear_regex::LinearRegex>& spare);

// "<name ...>" with group 1 the tag name.
inline const std::string kOpenTag = "(?is)<([a-z][a-z0-9]*)" + kAfterTagName;

// Start and end tags of one name, any letter case.
inline std::string tag_pair(std::string_view name) {
  return "(?is)</?" + linear_regex::escape(name) + kAfterTagName;
}

// An attribute's quoted value (group 1) inside one start tag.
inline std::string attribute_value(std::string_view name) {
  return "(?is)" + kBeforeName + linear_regex::escape(name) + R"(\s*=\s*["']([^"']*)["'])";
}

}  // namespace quillora::clip::pattern
