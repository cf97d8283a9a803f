/*
 * Moves a note's private attachments and tag sidecar into a trash entry and back out again. On the
 * way in, the other notes are scanned for files they share, and what is left to this note is
 * renamed into the entry. Each rename is recorded in a guard that can undo it and in a manifest
 * that the restore later follows. A guard destroyed without being committed renames its items
 * back, so an exception part way through undoes the earlier moves. Path comparisons go through
 * path_key, so that different spellings are compared in one canonical form.
 */
#include "library/trash_resources.h"


#include <algorithm>

#include "core/error_text.h"
#include "core/log.h"
#include "core/path_text.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/url.h"
#include "db/note_paths.h"
#include "library/library_metadata.h"
#include "library/library_paths.h"
#include "library/note_repository_atomic.h"
#include "library/note_repository_resources.h"
#include "library/own_names.h"
#include "library/resource_dirs.h"
#include "platform/durable_file.h"

namespace fs = std::filesystem;
using quillora::note_repository::RepositoryError;

namespace quillora::trash_resources {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get(kLogTarget); }

// Each match fills one of three groups: a link target in angle brackets, a plain link target, or a
// quoted attribute value. Thus ](<a b.png>) fills group 1, ](a.png) group 2 and src="a.png" group
// 3. The pattern is compiled once, on first use.
const regex::Regex& resource_link_pattern() {
  static const regex::Regex re(
      R"((?i)(?:\]\(\s*(?:<([^>\r\n]+)>|([^\r\n)]*))\s*\)|(?:src|href|data-src|data-sidecar)\s*=\s*["']([^"']+)["']))");
  return re;
}

// isxdigit is undefined for negative values, which a plain char can hold for non-ASCII bytes,
// hence the cast.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }


fs::path resolve_or_throw(const fs::path& p) {
  std::error_code ec;
  fs::path r = library::resolve_existing(p, ec);
  if (ec) throw RepositoryError::io(ec);
  return r;
}

// Path of `p` relative to `base` by components, or nullopt when not below.
std::optional<fs::path> relative_below(const fs::path& p, const fs::path& base) {
  // Both sides are compared in canonical form, so the returned components come from that form and
  // not from the spelling of p. A path equal to base has no components left and also gives
  // nullopt.
  auto rel = library::relative_components(library::canonical_text(base), library::canonical_text(p));
  if (!rel || rel->empty()) return std::nullopt;
  fs::path out;
  for (const auto& c : *rel) out /= c;
  return out;
}

// Manifest text is JSON and uses forward slashes, so bytes that are not UTF-8 are converted
// lossily here.
std::string slash_text(const fs::path& rel) {
  std::string t = text::lossy_utf8(rel.native());
  std::replace(t.begin(), t.end(), '\\', '/');
  return t;
}

// An existing target is an error and is not overwritten; a missing parent folder is created first.
void rename_or_throw(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  platform::durable_file::create_folders(to.parent_path(), ec);
  if (ec) throw RepositoryError::io(ec);
  if (auto rerr = note_repository::rename_no_replace(from, to)) throw RepositoryError::io(rerr);
}

}  // namespace

// ---------------------------------------------------------------- guard

ResourceMoveGuard::ResourceMoveGuard(ResourceMoveGuard&& o) noexcept
    : moves(std::move(o.moves)), sync_files(std::move(o.sync_files)), committed(o.committed) {
  // The source must be disarmed, or its destructor would undo moves that the new guard now owns.
  // Clearing is explicit because a moved-from vector has no guaranteed content.
  o.moves.clear();
  o.sync_files.clear();
  o.committed = true;
}

// Undoes the moves last to first, so a later move that depended on an earlier one is reversed
// before it. Failures are logged and the loop goes on with the remaining moves, since throwing
// from a destructor would end the program.
ResourceMoveGuard::~ResourceMoveGuard() {
  if (committed) return;
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    std::error_code ec;
    platform::durable_file::create_folders(it->from.parent_path(), ec);
    // An empty folder standing at the old place would block the rename, which does not replace. A
    // folder with content is left alone, and the rename then fails and is logged.
    if (fs::is_directory(fs::symlink_status(it->from, ec)) && fs::is_empty(it->from, ec))
      fs::remove(it->from, ec);
    if (auto rerr = note_repository::rename_no_replace(it->to, it->from))
      logger()->error("附件操作回滚失败 {}: {}", path_text::path_to_text(it->from), error_text::io(rerr));
  }
}

// ---------------------------------------------------------------- manifest

std::string manifest_bytes(const ResourceManifest& m) {
  OrderedJson j;
  j["moves"] = m.moves;
  j["sync_paths"] = m.sync_paths;
  // The replace handler turns invalid UTF-8 into the replacement character; the default handler
  // would throw.
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Accepts an object with both fields, or an array holding the same two lists in order, such as
// [["assets/a.png"],[]]. Other shapes and elements that are not strings throw a serialization
// error; extra object fields are ignored.
ResourceManifest parse_manifest(std::string_view bytes) {
  Json v = library_metadata::parse_portable_json(bytes);
  auto strings = [](const Json& a, const char* what) {
    if (!a.is_array())
      throw RepositoryError::serialization(std::string("invalid type for ") + what + ": expected an array");
    std::vector<std::string> out;
    for (const auto& e : a) {
      if (!e.is_string())
        throw RepositoryError::serialization(std::string("invalid type in ") + what + ": expected a string");
      out.push_back(e.get<std::string>());
    }
    return out;
  };
  ResourceManifest m;
  if (v.is_array()) {
    if (v.size() != 2) throw RepositoryError::serialization("invalid length, expected 2 elements");
    m.moves = strings(v[0], "moves");
    m.sync_paths = strings(v[1], "sync_paths");
    return m;
  }
  if (!v.is_object()) throw RepositoryError::serialization("invalid type: expected a manifest");
  for (const char* k : {"moves", "sync_paths"})
    if (!v.contains(k)) throw RepositoryError::serialization(std::string("missing field `") + k + "`");
  m.moves = strings(v["moves"], "moves");
  m.sync_paths = strings(v["sync_paths"], "sync_paths");
  return m;
}

void write_resource_manifest(const fs::path& entry, const ResourceManifest& m) {
  const std::string bytes = manifest_bytes(m);
  try {
    platform::durable_file::publish_file(entry / kManifestName, bytes, {.mode = 0644});
  } catch (const platform::durable_file::FileError& e) {
    throw RepositoryError::io(error_text::io_errno(e.code()));
  }
}

// Clears an entry after its content has been moved out. Files other than the manifest are kept,
// and so are the folders that hold them, because only empty folders are removed.
void remove_entry_leftovers(const fs::path& entry) noexcept {
  try {
    std::error_code ec;
    fs::remove(entry / kManifestName, ec);
    // Folders are collected before any is removed, so the iterator does not walk a tree that is
    // changing under it.
    std::vector<fs::path> dirs;
    for (fs::recursive_directory_iterator it(entry, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      if (it->is_directory(sec) && !it->is_symlink(sec)) dirs.push_back(it->path());
    }
    // Deepest first: assets/a/b has to go before assets/a can be seen as empty.
    std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
      return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
    for (const auto& d : dirs) {
      std::error_code rec;
      if (fs::is_empty(d, rec)) fs::remove(d, rec);
    }
    if (fs::is_empty(entry, ec)) fs::remove(entry, ec);
  } catch (const std::exception& e) {
    // Empty folders left in the trash entry; nothing of a note is lost.
    logger()->warn("Clearing trash entry {} failed: {}", path_text::path_to_text(entry), e.what());
  }
}

// ---------------------------------------------------------------- keys

std::string path_key(const fs::path& p) { return library::canonical_text(p); }

// The slash added to the container keeps /n/assets2 out of /n/assets. A path equal to the
// container does not count as inside it.
bool is_inside(const fs::path& path, const fs::path& container) {
  std::string c = path_key(container);
  while (!c.empty() && c.back() == '/') c.pop_back();
  c += '/';
  return path_key(path).starts_with(c);
}

// True when p is a shared path or lies below one. A folder that merely contains a shared file is
// not reported, so callers have to test its files as well.
bool is_shared(const std::set<std::string>& keys, const fs::path& p) {
  const std::string k = path_key(p);
  for (const auto& s : keys)
    if (k == s || k.starts_with(s + "/")) return true;
  return false;
}

bool is_selected(const std::vector<fs::path>& selected, const fs::path& p) {
  const std::string k = path_key(p);
  for (const auto& s : selected)
    if (path_key(s) == k || is_inside(p, s)) return true;
  return false;
}

// With the prefix assets/plan, assets/plan-1a2b3c4d qualifies. assets/plan-b-1a2b3c4d does not,
// because the split is at the last dash and leaves assets/plan-b.
bool is_private_folder_name(std::string_view own_prefix, std::string_view cand) {
  std::size_t dash = cand.rfind('-');
  if (dash == std::string_view::npos) return false;
  auto tail = cand.substr(dash + 1);
  return cand.substr(0, dash) == own_prefix && tail.size() == 8 &&
         std::all_of(tail.begin(), tail.end(), is_hex);
}

std::expected<resource_dirs::NoteResourceDir, std::string> note_resource_dir(const fs::path& note) {
  return resource_dirs::note_resource_dir(note, library::canonical_text(note));
}

// ---------------------------------------------------------------- references

std::vector<fs::path> referenced_resources(const fs::path& note, std::string_view note_text,
                                           const fs::path& container) {
  // Candidates come from two sources, the repository's own collector and the pattern above, so one
  // file can appear twice in the result.
  std::vector<std::string> cands = note_repository::collect_resource_refs(note_text);
  for (const auto& m : resource_link_pattern().find_all(note_text)) {
    for (std::size_t i = 1; i < m.groups.size(); ++i) {
      if (!m.matched(i)) continue;
      std::string c = text::trim_white_space(m.group(i));
      // Cuts a link title off the target: a.png "Caption" becomes a.png.
      if (auto q = c.find(" \""); q != std::string::npos) c.erase(q);
      cands.push_back(std::move(c));
      break;
    }
  }
  const fs::path base = note.has_parent_path() ? note.parent_path() : container;
  std::vector<fs::path> out;
  for (std::string c : cands) {
    c = note_repository::replace_all(c, "&amp;", "&");
    std::replace(c.begin(), c.end(), '\\', '/');
    if (c.find("://") != std::string::npos || c.starts_with("//") || (c.size() > 4 && c.starts_with("data:")))
      continue;
    // The query and fragment are cut before percent decoding, so an encoded # stays part of the
    // name: a%23b.png#top becomes a%23b.png and then a#b.png.
    if (auto cut = c.find_first_of("?#"); cut != std::string::npos) c.erase(cut);
    c = url::percent_decode(c);
    if (!text::is_valid_utf8(c) || c.find('\0') != std::string::npos) continue;
    // Joining with an absolute path discards base, so the is_inside test below is what limits the
    // result to the container.
    fs::path joined = base / c;
    // A link counts only if some component of the joined path is classified as an assets folder;
    // links to other notes drop out here.
    bool has_assets = false;
    for (const auto& comp : joined)
      if (own_names::classify(comp.native()) == own_names::Kind::assets) has_assets = true;
    if (!has_assets) continue;
    std::error_code ec;
    fs::path resolved = library::resolve_existing(joined, ec);
    if (ec) continue;
    if (is_inside(resolved, container)) out.push_back(resolved);
  }
  return out;
}

// Lists the non-directory items below folder. A link anywhere in it, or an item that resolves
// outside assets, cancels the whole operation with an exception, since moving the folder would
// carry the link along.
std::vector<fs::path> list_resource_files(const fs::path& folder, const fs::path& assets) {
  std::vector<fs::path> out;
  auto check = [&](const fs::path& p, bool is_link) {
    std::error_code ec;
    fs::path r = library::resolve_existing(p, ec);
    if (ec) throw RepositoryError::io(ec);
    if (is_link || !is_inside(r, assets))
      throw RepositoryError::validation("附件目录包含外部链接，已取消删除");
  };
  std::error_code ec;
  check(folder, fs::is_symlink(fs::symlink_status(folder, ec)));
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) throw RepositoryError(note_repository::ErrorKind::io, "读取附件目录失败: " + error_text::io(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) throw RepositoryError(note_repository::ErrorKind::io, "读取附件目录失败: " + error_text::io(ec));
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) throw RepositoryError(note_repository::ErrorKind::io, "读取附件目录失败: " + error_text::io(sec));
    check(it->path(), fs::is_symlink(st));
    if (!fs::is_directory(st)) out.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so the error
  // has to be tested again here.
  if (ec) throw RepositoryError(note_repository::ErrorKind::io, "读取附件目录失败: " + error_text::io(ec));
  return out;
}

// ---------------------------------------------------------------- trash

PrivateResources move_private_resources(const fs::path& note, std::string_view note_text,
                                        const fs::path& notes_root, const fs::path& entry) {
  // The note must still be at its path, because it is resolved and compared below, and it is not
  // moved here. The caller takes over the guard and has to mark it committed once its own work has
  // succeeded; otherwise the destructor moves the items back. manifest.sync_paths is left empty.
  if (!note.has_parent_path()) throw RepositoryError::validation("笔记缺少父目录");
  const fs::path folder = note.parent_path();
  const fs::path assets = folder / "assets";
  PrivateResources out;
  auto& guard = out.guard;
  auto& manifest = out.manifest;

  const fs::path sidecar = library_metadata::tags_sidecar_path(note);
  std::error_code ec;
  if (fs::is_regular_file(fs::status(sidecar, ec))) {
    const fs::path dest = entry / sidecar.filename();
    rename_or_throw(sidecar, dest);
    // Recorded only after the rename succeeded, so a rollback does not touch an item that was
    // never moved.
    guard.moves.push_back({sidecar, dest});
    guard.sync_files.push_back({sidecar, dest});
    manifest.moves.push_back(sidecar.filename().native());
  }
  if (!fs::exists(fs::status(assets, ec))) return out;

  const fs::path A = resolve_or_throw(assets);
  const fs::path R = resolve_or_throw(notes_root);
  const fs::path N = resolve_or_throw(note);
  // Both paths are resolved, so an assets folder that is a link to a place outside the notes root
  // is refused here.
  if (!is_inside(A, R)) throw RepositoryError::validation("附件目录不属于当前笔记库");

  // Collects the resources that other notes refer to. The whole root is read, since a note in any
  // folder may link to a file in this assets folder. Links are not followed, and folders with the
  // library's own names are not entered.
  std::set<std::string> shared;
  const std::string note_key = path_key(N);
  {
    fs::recursive_directory_iterator it(R, ec), end;
    if (ec) throw RepositoryError(note_repository::ErrorKind::io, "检查共享附件失败: " + error_text::io(ec));
    for (; it != end; it.increment(ec)) {
      if (ec) throw RepositoryError(note_repository::ErrorKind::io, "检查共享附件失败: " + error_text::io(ec));
      std::error_code sec;
      auto st = it->symlink_status(sec);
      if (fs::is_directory(st)) {
        if (own_names::is(it->path().filename().native(), own_names::kTrashAssetsAndBackup))
          it.disable_recursion_pending();
        continue;
      }
      if (!fs::is_regular_file(st) || it->path().extension() != ".md") continue;
      // The note itself is left out, or its own links would make its attachments look shared.
      if (path_key(it->path()) == note_key) continue;
      std::string other = note_repository::read_file_bytes(it->path());
      for (const auto& r : referenced_resources(it->path(), other, R)) shared.insert(path_key(r));
    }
    if (ec) throw RepositoryError(note_repository::ErrorKind::io, "检查共享附件失败: " + error_text::io(ec));
  }

  auto own = note_resource_dir(note);
  if (!own) throw RepositoryError::validation(own.error());
  // The resource folder is derived from a path text, so three spellings of the note's path are
  // tried: canonical, as given, and resolved. They may name the same folder, which the handled set
  // sorts out later.
  std::vector<fs::path> candidates{own->dir};
  std::string raw_text = path_text::path_to_text(note);
  std::replace(raw_text.begin(), raw_text.end(), '\\', '/');
  auto b = resource_dirs::note_resource_dir(note, raw_text);
  if (!b) throw RepositoryError::validation(b.error());
  candidates.push_back(b->dir);
  std::string resolved_text = path_text::path_to_text(N);
  std::replace(resolved_text.begin(), resolved_text.end(), '\\', '/');
  auto c = resource_dirs::note_resource_dir(N, resolved_text);
  if (!c) throw RepositoryError::validation(c.error());
  candidates.push_back(c->dir);
  const std::vector<fs::path> referenced = referenced_resources(note, note_text, R);
  // Drops the last dash and what follows: assets/plan-1a2b3c4d leaves assets/plan. A name without
  // a dash is kept whole.
  std::string own_prefix = own->rel.substr(0, own->rel.rfind('-') == std::string::npos ? own->rel.size()
                                                                                       : own->rel.rfind('-'));
  // A linked file can also lie in a folder with the same prefix but another eight-digit tail. Such
  // a folder becomes a candidate too, so its unlinked files are considered along with the linked
  // one.
  for (const auto& r : referenced) {
    auto rel = relative_below(r, A);
    if (!rel) continue;
    std::string first = rel->begin()->native();
    if (is_private_folder_name(own_prefix, "assets/" + first)) candidates.push_back(A / first);
  }

  std::vector<fs::path> selected;
  std::set<std::string> handled;
  for (const auto& cand : candidates) {
    if (!fs::is_directory(fs::status(cand, ec))) continue;
    fs::path rc = resolve_or_throw(cand);
    if (!handled.insert(path_key(rc)).second) continue;
    auto files = list_resource_files(rc, A);
    bool any_shared = std::any_of(files.begin(), files.end(), [&](const fs::path& f) { return is_shared(shared, f); });
    if (is_shared(shared, rc)) continue;
    // A folder moves whole only when no file in it is shared. Otherwise its unshared files are
    // chosen one by one and the shared ones stay for the notes that use them.
    if (!any_shared) {
      selected.push_back(rc);
    } else {
      for (const auto& f : files)
        if (!is_shared(shared, f)) selected.push_back(f);
    }
  }
  // Adds linked files that lie elsewhere in assets. Those already covered by a chosen folder are
  // skipped, because moving them again after their folder would fail.
  for (const auto& r : referenced) {
    if (is_inside(r, A) && fs::is_regular_file(fs::status(r, ec)) && !is_shared(shared, r) && !is_selected(selected, r))
      selected.push_back(r);
  }

  for (const auto& item : selected) {
    auto rel = relative_below(item, A);
    if (!rel) throw RepositoryError::validation("附件路径无效");
    const std::string text = "assets/" + slash_text(*rel);
    const fs::path dest = entry / text;
    std::vector<fs::path> files;
    if (fs::is_directory(fs::symlink_status(item, ec))) files = list_resource_files(item, A);
    else files.push_back(item);
    // The files are listed before the rename, while they are still at their old paths. sync_files
    // gets one pair per file, whereas the guard and manifest get one entry for the whole item.
    for (const auto& f : files) {
      auto frel = relative_below(f, A);
      if (!frel) throw RepositoryError::validation("附件路径无效");
      guard.sync_files.push_back({f, entry / "assets" / *frel});
    }
    rename_or_throw(item, dest);
    guard.moves.push_back({item, dest});
    manifest.moves.push_back(text);
  }
  return out;
}

// Moves the entry's items from E back to the same relative paths under P. An exception at any item
// destroys out, whose guard returns the items already restored to the trash entry.
RestoredResources restore_resources(const fs::path& P, const fs::path& E) {
  RestoredResources out;
  ResourceManifest manifest;
  std::error_code ec;
  const fs::path manifest_path = E / kManifestName;
  // Without a manifest, the direct children of the entry's assets folder serve as the list of
  // moves. A sidecar in the entry is not picked up this way.
  if (!note_repository::exists_no_follow(manifest_path)) {
    const fs::path assets = E / "assets";
    if (fs::is_directory(fs::status(assets, ec))) {
      fs::directory_iterator it(assets, ec), end;
      if (ec) throw RepositoryError::io(ec);
      for (; it != end; it.increment(ec)) {
        if (ec) throw RepositoryError::io(ec);
        manifest.moves.push_back("assets/" + it->path().filename().native());
      }
      if (ec) throw RepositoryError::io(ec);
    }
  } else {
    manifest = parse_manifest(note_repository::read_file_bytes(manifest_path));
  }
  for (const auto& m : manifest.moves) {
    // Two forms are accepted: a path below assets/, or a bare sidecar name without a slash.
    bool form = (m.size() > 6 && m.starts_with("assets/")) ||
                (m.find('/') == std::string::npos && library_metadata::is_sidecar_name(m));
    if (form) {
      // Checks each component, so assets/../x and assets//x are refused, as is assets/ alone,
      // whose last component is empty.
      std::size_t pos = 0;
      while (true) {
        std::size_t s = m.find('/', pos);
        std::string_view c = std::string_view(m).substr(pos, s == std::string::npos ? std::string::npos : s - pos);
        if (c.empty() || c == "." || c == "..") form = false;
        if (s == std::string::npos) break;
        pos = s + 1;
      }
    }
    if (!form) throw RepositoryError::validation("回收站附件路径无效");
    const fs::path source = E / m;
    const fs::path dest = P / m;
    if (!note_repository::exists_no_follow(source)) throw RepositoryError::validation("回收站附件缺失，已取消恢复");
    if (note_repository::exists_no_follow(dest))
      throw RepositoryError::conflict("原位置存在同名附件，已保留回收站内容，请先处理冲突");
    // The source is resolved because a link inside the entry could lead out of it even when the
    // manifest text looks plain.
    const fs::path Er = resolve_or_throw(E);
    const fs::path Sr = resolve_or_throw(source);
    if (!is_inside(Sr, Er)) throw RepositoryError::validation("回收站附件包含外部链接");
    const fs::path Pr = resolve_or_throw(P);
    // The target folder may not exist yet, so this climbs to the nearest ancestor that does. For
    // P/assets/plan/a.png with no assets folder, it stops at P. Reaching the filesystem root
    // without a hit clears anc.
    fs::path anc = dest.parent_path();
    while (!anc.empty() && !note_repository::exists_following(anc)) {
      if (anc == anc.parent_path()) { anc.clear(); break; }
      anc = anc.parent_path();
    }
    if (anc.empty()) throw RepositoryError::validation("附件恢复目录不存在");
    const fs::path Ar = resolve_or_throw(anc);
    // This has to come before create_folders, or a linked assets folder could cause folders to be
    // made outside P.
    if (path_key(Ar) != path_key(Pr) && !is_inside(Ar, Pr))
      throw RepositoryError::validation("附件恢复位置包含外部链接");
    platform::durable_file::create_folders(dest.parent_path(), ec);
    if (ec) throw RepositoryError::io(ec);
    if (auto rerr = note_repository::rename_no_replace(source, dest)) {
      // The target can appear between the earlier test and the rename, so EEXIST is reported as
      // the same conflict.
      if (rerr.value() == EEXIST)
        throw RepositoryError::conflict("原位置存在同名附件，已保留回收站内容，请先处理冲突");
      throw RepositoryError::io(rerr);
    }
    out.guard.moves.push_back({source, dest});
  }
  out.sync_paths = manifest.sync_paths;
  return out;
}

}  // namespace quillora::trash_resources
