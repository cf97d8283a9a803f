/*
 * Turns slashes first, so that both prefixes are matched in one spelling.
 */
#include "db/note_paths.h"

#include <algorithm>

namespace quillora::db {

std::string normalize_note_path(std::string_view path) {
  std::string s(path);
  std::replace(s.begin(), s.end(), '\\', '/');
  constexpr std::string_view kUnc = "//?/UNC/";
  constexpr std::string_view kVerbatim = "//?/";
  // Tested first, since the shorter prefix fits these paths too.
  if (s.starts_with(kUnc)) return "//" + s.substr(kUnc.size());
  if (s.starts_with(kVerbatim)) return s.substr(kVerbatim.size());
  return s;
}

}  // namespace quillora::db
