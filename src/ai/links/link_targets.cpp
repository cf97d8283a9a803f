/*
 * Turns link targets and note paths into one comparable form and tests whether a link names a
 * note. Both sides must go through key_of, since the comparisons are exact.
 */
#include "ai/links/link_targets.h"

#include <algorithm>

#include "core/text.h"
#include "core/wiki_links.h"

namespace quillora::ai::links {

namespace {

// "Notes\A.MD" becomes "notes/a". The suffix is cut after the slashes are changed and before
// lower-casing.
std::string key_of(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.size() >= 3 && text::ascii_iequals(std::string_view(s).substr(s.size() - 3), ".md")) s.resize(s.size() - 3);
  return text::to_lower_full(s);
}

}  // namespace

std::unordered_set<std::string> wiki_link_targets(std::string_view text) {
  std::unordered_set<std::string> out;
  wiki_links::each_link(text, [&](wiki_links::WikiLink&& link) { out.insert(key_of(link.target)); });
  return out;
}

std::string note_path_key(std::string_view path) { return key_of(path); }

// The "/" test keeps matches on whole path parts: "b/c" names "a/b/c", but "c" does not name
// "abc".
bool key_names_note(std::string_view key, std::string_view lower_title, std::string_view path_key) {
  if (key.empty()) return false;
  if (key == lower_title || key == path_key) return true;
  return path_key.size() > key.size() && path_key.ends_with(key) && path_key[path_key.size() - key.size() - 1] == '/';
}

// Looks up the title, the full path key and each tail after a "/", so the work grows with the
// path's depth and not with the number of links.
bool names_note(const std::unordered_set<std::string>& keys, std::string_view lower_title, std::string_view path_key) {
  if (keys.empty()) return false;
  if (!lower_title.empty() && keys.contains(std::string(lower_title))) return true;
  if (!path_key.empty() && keys.contains(std::string(path_key))) return true;
  for (std::size_t slash = path_key.find('/'); slash != std::string_view::npos; slash = path_key.find('/', slash + 1))
    if (slash + 1 < path_key.size() && keys.contains(std::string(path_key.substr(slash + 1)))) return true;
  return false;
}

}  // namespace quillora::ai::links
