#include "access/resource_access.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "access/path_policy.h"
#include "core/error.h"
#include "core/text.h"
#include "library/own_names.h"
#include "library/resource_dirs.h"

namespace quillora::resource_access {
namespace {

namespace fs = std::filesystem;
using resource_dirs::NoteResourceDir;

bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The resource folder's canonical form; nullopt when it does not exist.
std::optional<fs::path> canonical_dir(const fs::path& dir) {
  std::error_code ec;
  fs::path c = fs::canonical(dir, ec);
  if (ec || !fs::is_directory(c, ec)) return std::nullopt;
  return c;
}

// Strictly below `folder`, compared by whole components.
bool strictly_inside(const fs::path& path, const fs::path& folder) {
  return path_policy::is_inside(path, folder) && !path_policy::same_path(path, folder);
}

// The candidate a reference names, before any check.
fs::path reference_candidate(const fs::path& note, std::string_view reference, const NoteResourceDir& own) {
  std::string rel(reference);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  fs::path relative = note.parent_path();
  for (std::size_t pos = 0; pos <= rel.size();) {
    std::size_t next = rel.find('/', pos);
    if (next == std::string::npos) next = rel.size();
    std::string segment = rel.substr(pos, next - pos);
    pos = next + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") throw Error(std::string(kBadResourcePath));
    relative /= segment;
  }
  if (exists_following(relative) || !fs::path(std::string(reference)).is_absolute()) return relative;
  // An absolute reference is found by its file name in the note's folders.
  const fs::path name = fs::path(std::string(reference)).filename();
  if (name.empty() || !text::is_valid_utf8(name.native())) throw Error(std::string(kBadResourcePath));
  const std::string cleaned = resource_dirs::sanitize_resource_stem(name.native());
  fs::path first = own.dir / cleaned;
  if (exists_following(first)) return first;
  throw Error("附件未关联到当前笔记资源目录: " + first.string());
}

}  // namespace

fs::path require_attachment_resource(const path_policy::PathPolicy& policy, const fs::path& path) {
  const fs::path canonical = policy.ensure_in_root(path);
  const auto root = canonical_dir(policy.notes_root());
  if (!root) throw Error(std::string(kNotAttachment));
  const fs::path rel = canonical.lexically_relative(*root);
  std::vector<fs::path> parts(rel.begin(), rel.end());
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
    if (own_names::classify(parts[i].native()) != own_names::Kind::assets) continue;
    fs::path note_folder = *root;
    for (std::size_t k = 0; k < i; ++k) note_folder /= parts[k];
    std::error_code ec;
    for (fs::directory_iterator it(note_folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".md") continue;
      if (resource_dirs::resource_dir_of(it->path()).dir.filename() == parts[i + 1]) return canonical;
    }
    break;
  }
  throw Error(std::string(kNotAttachment));
}

fs::path require_note_resource(const path_policy::PathPolicy& policy, const fs::path& note,
                               std::string_view reference) {
  const NoteResourceDir own = resource_dirs::resource_dir_of(note);
  const fs::path candidate = reference_candidate(note, reference, own);
  const fs::path canonical = policy.ensure_in_root(candidate);
  const auto dir = canonical_dir(own.dir);
  if (!dir || !strictly_inside(canonical, *dir)) throw Error(std::string(kNotAttachment));
  return canonical;
}

namespace {

// Types the opener would run rather than show.
constexpr std::string_view kExecutableTypes[] = {
    "exe", "com", "bat", "cmd", "ps1", "vbs", "vbe", "js",  "jse", "wsf", "wsh",     "hta", "msi",
    "msp", "scr", "pif", "lnk", "reg", "cpl", "desktop", "sh", "bash", "zsh", "ksh", "csh", "fish",
    "py",  "pl",  "rb",  "run", "bin", "appimage", "jar", "deb", "rpm", "command", "x86_64"};

}  // namespace

void refuse_executable_resource(const fs::path& path) {
  const std::string ext = path.extension().native();
  if (!ext.empty() && text::is_valid_utf8(ext)) {
    const std::string lowered = text::ascii_lower(ext.substr(1));
    for (auto type : kExecutableTypes)
      if (lowered == type) throw Error(std::string(kExecutableRefused));
  }
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (!ec && fs::is_regular_file(status) &&
      (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
          fs::perms::none)
    throw Error(std::string(kExecutableRefused));
}

}  // namespace quillora::resource_access
