// Link rewriting for a moved folder.
#include <algorithm>

#include "core/text.h"
#include "core/url.h"
#include "library/folder_repository.h"
#include "library/library_paths.h"
#include "core/regex.h"

namespace quillora::folder_repository {
namespace {

using Parts = std::vector<std::string>;

// Exactly one of three groups holds the link: the first for ](<my note.md>), where spaces are
// allowed, the second for a bare ](a.md), which ends at a space or bracket, the third for a quoted
// attribute such as src="p.png".
const regex::Regex& link_pattern() {
  static const regex::Regex re(
      R"((?i)(?:\]\(\s*(?:<([^>\r\n]+)>|([^\s\r\n)]+))|(?:src|href|data-src|data-sidecar)\s*=\s*["']([^"']+)["']))");
  return re;
}



bool is_drive(std::string_view c) {
  return c.size() == 2 && c[1] == ':' && std::isalpha(static_cast<unsigned char>(c[0]));
}

// A root ("/", "//share") or a drive followed by a separator.
bool is_absolute(std::string_view d) {
  if (!d.empty() && d[0] == '/') return true;
  return d.size() >= 3 && is_drive(d.substr(0, 2)) && d[2] == '/';
}

// A leading root part already brings its own slash, so {"/", "a", "b"} becomes "/a/b" and not
// "//a/b".
std::string join_text(const Parts& parts) {
  if (parts.empty()) return {};
  std::string out;
  std::size_t i = 0;
  if (parts[0] == "/" || parts[0] == "//") {
    out = parts[0];
    i = 1;
  }
  for (bool first = true; i < parts.size(); ++i, first = false) {
    if (!first) out += '/';
    out += parts[i];
  }
  return out;
}

// ".." removes the part before it but never a root or drive, and is dropped when nothing precedes
// it: "/a/../../b" ends as "/b".
Parts normalize_parts(const Parts& in) {
  Parts out;
  for (const auto& c : in) {
    if (c == ".") continue;
    if (c == "..") {
      if (!out.empty() && out.back() != "/" && out.back() != "//" && !is_drive(out.back())) out.pop_back();
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::string join_base(std::string_view base, std::string_view d) {
  if (is_absolute(d)) return std::string(d);
  return std::string(base) + "/" + std::string(d);
}

bool under(std::string_view root, std::string_view p) { return library::relative_components(root, p).has_value(); }

// A path of one part or none has no parent to name, so the fallback is returned.
std::string parent_text(std::string_view p, std::string_view fallback) {
  Parts parts = library::path_components(p);
  if (parts.size() <= 1) return std::string(fallback);
  parts.pop_back();
  return join_text(parts);
}

bool same_path(std::string_view a, std::string_view b) {
  Parts pa = library::path_components(a), pb = library::path_components(b);
  if (pa.size() != pb.size()) return false;
  for (std::size_t i = 0; i < pa.size(); ++i)
    if (!library::components_equal(pa[i], pb[i])) return false;
  return true;
}

// file:// URL to a local path text, or empty when it cannot be converted.
std::string file_url_path(std::string_view d) {
  std::string_view rest = d.substr(7);
  std::size_t slash = rest.find('/');
  std::string host(rest.substr(0, slash));
  std::string path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  std::string decoded = url::percent_decode(path);
  if (!text::is_valid_utf8(decoded)) return {};
  if (host.empty() || host == "localhost") {
    // file:///C:/x names a drive path; file:///home/x an absolute one.
    if (decoded.size() >= 3 && decoded[0] == '/' && is_drive(std::string_view(decoded).substr(1, 2)))
      decoded.erase(0, 1);
    return decoded;
  }
  return "//" + host + decoded;
}

// Works out the new text of one link. base is the note's old folder, and keep stays true on each
// early return, which tells the caller to leave the link as it is. Example: /n/a moves to /n/b/a
// and its note x.md links to ../c.md; that resolves to /n/c.md, shares only /n with the new folder
// /n/b/a, and becomes ../../c.md.
std::string replacement(std::string_view t, std::string_view base, std::string_view current_note,
                        bool moved, std::string_view root, std::string_view source, std::string_view target,
                        bool& keep) {
  keep = true;
  if (t.starts_with("#") || t.starts_with("data:") || t.starts_with("//")) return {};
  if (t.find("://") != std::string_view::npos && !t.starts_with("file://")) return {};
  std::size_t cut = t.find_first_of("?#");
  std::string P(t.substr(0, cut));
  // The query or fragment is set aside untouched and put back at the end, so "#top" survives the
  // path changes.
  std::string S = cut == std::string_view::npos ? std::string() : std::string(t.substr(cut));
  std::replace(P.begin(), P.end(), '\\', '/');
  std::string D = url::percent_decode(P);
  if (!text::is_valid_utf8(D)) D = P;
  std::string X;
  const bool is_file_url = D.starts_with("file://");
  if (is_file_url) {
    X = file_url_path(D);
    if (!X.empty()) X = lexical_normalize(X);
  } else {
    X = lexical_normalize(join_base(base, D));
  }
  std::string R;
  const bool has_colon = D.find(':') != std::string::npos;
  // A colon without a root or drive in front suggests a scheme such as mailto:, which joined to
  // base would otherwise pass for a path under root.
  if (!X.empty() && under(root, X) && (!has_colon || is_absolute(D) || is_file_url)) {
    R = X;
  } else if (auto a = D.find("/assets/"); a != std::string::npos) {
    // An assets path that does not resolve under root is retried beside the note:
    // /old/assets/p.png becomes assets/p.png under base. The 8 is the length of "/assets/".
    R = lexical_normalize(std::string(base) + "/assets/" + D.substr(a + 8));
  } else if (has_colon && !is_absolute(D) && !is_file_url) {
    return {};
  } else {
    R = X;
  }
  if (R.empty() || !under(root, R)) return {};
  auto rel_src = library::relative_components(source, R);
  // Neither end of the link moved, so its text still holds.
  if (!moved && !rel_src) return {};
  std::string new_target = R;
  if (rel_src) {
    Parts p = library::path_components(target);
    p.insert(p.end(), rel_src->begin(), rel_src->end());
    new_target = join_text(p);
  }
  Parts folder = library::path_components(parent_text(current_note, root));
  Parts dest = library::path_components(new_target);
  std::size_t shared = 0;
  while (shared < folder.size() && shared < dest.size() && library::components_equal(folder[shared], dest[shared]))
    ++shared;
  Parts link;
  for (std::size_t i = shared; i < folder.size(); ++i) link.emplace_back("..");
  for (std::size_t i = shared; i < dest.size(); ++i) link.push_back(text::lossy_utf8(dest[i]));
  std::string out = library::join_components(link);
  std::string encoded;
  for (char c : out) {
    // A bare Markdown link ends at a space, so spaces have to be encoded.
    if (c == ' ') encoded += "%20";
    else encoded += c;
  }
  keep = false;
  return encoded + S;
}

}  // namespace

// Works on the text alone and never looks at the disk, so it also serves paths that no longer
// exist.
std::string lexical_normalize(std::string_view path) { return join_text(normalize_parts(library::path_components(path))); }

std::string rewrite_moved_links(std::string_view content, const std::filesystem::path& old_note,
                                const std::filesystem::path& current_note, std::string_view root,
                                std::string_view source, std::string_view target) {
  const std::string old_text = library::canonical_text(old_note);
  const std::string cur_text = library::canonical_text(current_note);
  // Links were written relative to the old folder, so they are resolved from there even though the
  // note has moved.
  const std::string base = parent_text(old_text, root);
  const bool moved = !same_path(old_text, cur_text);
  std::string out;
  std::size_t pos = 0;
  for (const auto& m : link_pattern().find_all(content)) {
    std::optional<regex::Span> g;
    for (std::size_t i = 1; i < m.groups.size() && !g; ++i)
      if (m.matched(i)) g = m.groups[i];
    if (!g) continue;
    bool keep = true;
    std::string link = replacement(content.substr(g->start, g->end - g->start), base, cur_text, moved, root,
                                   source, target, keep);
    // pos is not advanced, so a kept link is copied along with the text in front of the next
    // replaced one or with the tail.
    if (keep) continue;
    out.append(content.substr(pos, g->start - pos));
    out.append(link);
    pos = g->end;
  }
  out.append(content.substr(pos));
  return out;
}

}  // namespace quillora::folder_repository
