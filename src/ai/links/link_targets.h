// The wiki-link targets a note text holds, as keys to compare with notes:
// each link's target (core/wiki_links.h) with "\" read as "/", a final ".md"
// (ASCII case ignored) removed and fully lower-cased. A key names a note as
// the backlinks resolve it: by the note's title, or as the note's path
// without ".md" or a part of it that starts after a "/". Pure; shared by the
// reports and the link analysis.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace quillora::ai::links {

std::unordered_set<std::string> wiki_link_targets(std::string_view text);

// A note path in the form of a key: "\" as "/", a final ".md" removed, lower-cased.
std::string note_path_key(std::string_view path);
// The key names the note of this lower-cased title and path key.
bool key_names_note(std::string_view key, std::string_view lower_title, std::string_view path_key);
// One of the keys names that note.
bool names_note(const std::unordered_set<std::string>& keys, std::string_view lower_title, std::string_view path_key);

}  // namespace quillora::ai::links
