/*
 * Scans note text for resource references, works out which files must be copied and under which
 * names, then copies them and rewrites the text. Planning reads the disk without changing it; the
 * resulting AdoptionPlan drives both the copying and the rewriting, so file names and links agree.
 * The plan keeps the longest-first order of the collected references, which the text replacement
 * depends on. Copying adopted files undoes its own finished copies on failure, while copying a
 * whole folder leaves that to the caller.
 */
#include "library/note_repository_resources.h"

#include <algorithm>
#include <set>

#include "platform/durable_file.h"
#include "core/error_text.h"
#include "core/text.h"
#include "library/note_repository_atomic.h"

namespace fs = std::filesystem;

namespace quillora::note_repository {
namespace {

constexpr std::string_view kAssetsPrefix = "assets/";

// In "(assets/a.png)" the bracket admits the match, while "myassets/a.png" and "./assets/a.png"
// are passed over because of the letter and the slash.
bool starts_reference_after(char c) {
  return std::string_view("\t\n\r \"'(<=").find(c) != std::string_view::npos;
}
// A space does not end a reference, so "assets/my pic.png" stays whole. In running text this may
// swallow following words; such a candidate names no file and the plan drops it.
bool ends_reference(char c) { return std::string_view("\n\r\"')<>`").find(c) != std::string_view::npos; }

// Needs something after the first segment and refuses empty, "." and ".." segments there, so
// "assets/", "assets/a//b" and "assets/../x.md" all fail.
bool valid_reference(std::string_view cand) {
  std::vector<std::string_view> segs;
  std::size_t pos = 0;
  while (true) {
    std::size_t s = cand.find('/', pos);
    segs.push_back(cand.substr(pos, s == std::string_view::npos ? std::string_view::npos : s - pos));
    if (s == std::string_view::npos) break;
    pos = s + 1;
  }
  if (segs.size() < 2) return false;
  for (std::size_t i = 1; i < segs.size(); ++i)
    if (segs[i].empty() || segs[i] == "." || segs[i] == "..") return false;
  return true;
}

}  // namespace

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty search text would match at the same place forever, as pos would not advance.
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t f = text.find(from, pos);
    if (f == std::string_view::npos) break;
    out.append(text.substr(pos, f - pos));
    out.append(to);
    // Continues behind the match in the source text, so inserted text is not searched again: "a"
    // to "aa" turns "aa" into "aaaa" and stops.
    pos = f + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::vector<std::string> collect_resource_refs(std::string_view content) {
  std::set<std::string> found;
  std::size_t pos = 0;
  while (true) {
    std::size_t m = content.find(kAssetsPrefix, pos);
    if (m == std::string_view::npos) break;
    pos = m + kAssetsPrefix.size();
    if (m > 0 && !starts_reference_after(content[m - 1])) continue;
    std::size_t end = m;
    while (end < content.size() && !ends_reference(content[end])) ++end;
    std::string cand = text::trim_white_space(content.substr(m, end - m));
    std::replace(cand.begin(), cand.end(), '\\', '/');
    if (valid_reference(cand)) found.insert(std::move(cand));
  }
  std::vector<std::string> out(found.begin(), found.end());
  // Longest first, because the rewrite is plain text replacement: with "assets/a.png" done before
  // "assets/a.png.bak", the longer reference would be damaged. Equal lengths keep the set's sorted
  // order.
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

AdoptionPlan plan_resource_adoption(const fs::path& note, std::string_view content,
                                    const std::optional<ResourcePair>& own, const ResourcePair& target) {
  if (!note.has_parent_path()) throw RepositoryError::validation("Note path has no parent directory");
  const fs::path folder = note.parent_path();
  // Names the own folder will bring along to the target. Names that are not UTF-8 can be left out,
  // since a planned name is valid UTF-8 and cannot equal them.
  std::set<std::string> in_use;
  if (own) {
    std::error_code ec;
    for (fs::directory_iterator it(own->dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string n = it->path().filename().native();
      if (text::is_valid_utf8(n)) in_use.insert(n);
    }
  }
  AdoptionPlan plan;
  for (const auto& ref : collect_resource_refs(content)) {
    // The added "/" keeps an own folder "assets/a" from claiming "assets/ab/x.png". References
    // inside the own folder are handled by the folder rename instead.
    if (own && (ref == own->rel || ref.starts_with(own->rel + "/"))) continue;
    // "/" is the separator on this system already.
    fs::path source = folder / ref;
    std::error_code ec;
    // A reference to a missing file or a folder is no error; its text simply stays as it is.
    if (!fs::is_regular_file(fs::status(source, ec))) continue;
    std::string file_name = source.filename().native();
    if (file_name.empty() || !text::is_valid_utf8(file_name))
      throw RepositoryError::validation("Invalid note resource filename");
    std::string stem = source.has_stem() && text::is_valid_utf8(source.stem().native())
                           ? source.stem().native()
                           : "resource";
    std::string suffix = source.has_extension() && text::is_valid_utf8(source.extension().native())
                             ? source.extension().native()
                             : "";
    std::string name = file_name;
    // If assets/a/pic.png and assets/b/pic.png are both adopted, the first keeps pic.png and the
    // second becomes "pic (2).png", then "(3)" if that is taken as well.
    for (unsigned n = 2; in_use.contains(name); ++n) name = stem + " (" + std::to_string(n) + ")" + suffix;
    in_use.insert(name);
    plan.push_back({source, target.dir / name, ref, target.rel + "/" + name});
  }
  return plan;
}

std::vector<fs::path> copy_adopted_resources(const AdoptionPlan& plan) {
  std::vector<fs::path> created;
  for (const auto& r : plan) {
    std::error_code ec;
    platform::durable_file::create_folders(r.target.parent_path(), ec);
    if (ec) {
      remove_copied_resources(created);
      throw RepositoryError::io(ec);
    }
    // Links are not followed, so even a dangling link at the target counts as taken.
    if (exists_no_follow(r.target)) {
      remove_copied_resources(created);
      throw RepositoryError::conflict("Target note resource already exists");
    }
    // copy_options::none refuses an existing target, so a file appearing in
    // between is never overwritten.
    fs::copy_file(r.source, r.target, fs::copy_options::none, ec);
    if (ec) {
      remove_copied_resources(created);
      if (ec == std::errc::file_exists) throw RepositoryError::conflict("Target note resource already exists");
      throw RepositoryError(ErrorKind::io, "Failed to copy note resource: " + error_text::io(ec));
    }
    created.push_back(r.target);
  }
  return created;
}

void remove_copied_resources(const std::vector<fs::path>& created) noexcept {
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    std::error_code ec;
    fs::remove(*it, ec);
  }
}

// With no folder pair and an empty plan the text comes back unchanged, which is how move_note
// knows that it need not write the file.
std::string rewrite_resource_refs(std::string_view content,
                                  const std::optional<std::pair<std::string, std::string>>& folders,
                                  const AdoptionPlan& plan) {
  std::string out(content);
  if (folders) out = replace_all(out, folders->first, folders->second);
  for (const auto& r : plan) out = replace_all(out, r.old_ref, r.new_ref);
  return out;
}

void copy_resource_dir(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  platform::durable_file::create_folders(target, ec);
  if (ec) throw RepositoryError::io(ec);
  fs::directory_iterator it(source, ec), end;
  if (ec) throw RepositoryError::io(ec);
  for (; it != end; it.increment(ec)) {
    if (ec) throw RepositoryError::io(ec);
    // Errors of one entry are kept apart from ec, which carries the state of the directory walk.
    std::error_code sec;
    // The link itself is examined, not what it points to; otherwise the check below would not see
    // it.
    auto st = it->symlink_status(sec);
    if (sec) throw RepositoryError::io(sec);
    fs::path dest = target / it->path().filename();
    if (fs::is_symlink(st))
      throw RepositoryError::validation("Symbolic links are not supported in note resource directories");
    if (fs::is_directory(st)) {
      copy_resource_dir(it->path(), dest);
    } else {
      fs::copy_file(it->path(), dest, fs::copy_options::overwrite_existing, sec);
      if (sec) throw RepositoryError::io(sec);
    }
  }
  // A failed increment can leave the iterator at the end, so the loop stops as if finished. This
  // check tells a broken walk from a complete one.
  if (ec) throw RepositoryError::io(ec);
}

}  // namespace quillora::note_repository
