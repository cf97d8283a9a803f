/*
 * Splits path texts into components and compares them piece by piece, so that a folder is never
 * mistaken for another whose name merely starts the same way. The text functions never touch the
 * disk; resolve_existing does, and its results are what real_path_within expects.
 */
#include "library/library_paths.h"

#include <cstdlib>

#include "core/path_text.h"
#include "db/note_paths.h"

namespace fs = std::filesystem;

namespace quillora::library {

// The root marker is a component of its own, so absolute and relative paths never match: "/a/./b"
// gives "/", "a", "b", and "//srv/x" gives "//", "srv", "x". ".." is kept as it stands.
std::vector<std::string> path_components(std::string_view t) {
  std::vector<std::string> out;
  if (!t.empty() && (t[0] == '/' || t[0] == '\\')) {
    // "//host" keeps its share marker; "/" is the root.
    out.emplace_back(t.size() > 1 && (t[1] == '/' || t[1] == '\\') ? "//" : "/");
  }
  std::string cur;
  auto flush = [&] {
    if (!cur.empty() && cur != ".") out.push_back(cur);
    cur.clear();
  };
  for (char c : t) {
    if (c == '/' || c == '\\') flush();
    else cur.push_back(c);
  }
  flush();
  return out;
}

bool components_equal(std::string_view a, std::string_view b) {
  auto is_drive = [](std::string_view s) {
    // Setting bit 0x20 turns an ASCII capital into its small letter, so "C:" equals "c:".
    return s.size() == 2 && s[1] == ':' && ((s[0] | 0x20) >= 'a' && (s[0] | 0x20) <= 'z');
  };
  if (is_drive(a) && is_drive(b)) return (a[0] | 0x20) == (b[0] | 0x20);
  return a == b;
}

// Root "/a/b" with path "/a/b/c" leaves {"c"}, while "/a/bc" gives nothing because "bc" is not
// "b".
std::optional<std::vector<std::string>> relative_components(std::string_view root,
                                                           std::string_view path) {
  auto r = path_components(root);
  auto p = path_components(path);
  if (p.size() < r.size()) return std::nullopt;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (!components_equal(r[i], p[i])) return std::nullopt;
  return std::vector<std::string>(p.begin() + static_cast<std::ptrdiff_t>(r.size()), p.end());
}

std::string join_components(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string canonical_text(const fs::path& p) {
  return db::normalize_note_path(path_text::path_to_text(p));
}

// On failure the path is empty and ec holds errno, so callers must test ec before using the
// result.
fs::path resolve_existing(const fs::path& p, std::error_code& ec) {
  ec.clear();
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) {
    ec = std::error_code(errno, std::generic_category());
    return {};
  }
  fs::path out(r);
  std::free(r);
  return out;
}

// Both paths must already be resolved, as "/v/../x" would otherwise pass as lying under "/v".
bool real_path_within(const fs::path& path, const fs::path& root) {
  auto pi = path.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // trailing separator
    if (pi == path.end() || *pi != *ri) return false;
  }
  return true;
}

}  // namespace quillora::library
