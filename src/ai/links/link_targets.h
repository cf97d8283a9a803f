// The wiki-link targets a note text holds, normalised for comparison with
// note titles: the inside of each link cut before its first "|" or "#",
// trimmed and fully lower-cased. Pure; shared by the reports and the link
// analysis.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace quillora::commands::ai_commands::links {

std::unordered_set<std::string> wiki_link_targets(std::string_view text);

}  // namespace quillora::commands::ai_commands::links
