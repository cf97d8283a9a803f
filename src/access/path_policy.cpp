/*
 * Decides where a path really lies and holds the state those decisions rest on: the trusted root,
 * the previous root and the table of grants. Existing paths are canonicalised; for a path not yet
 * there, the nearest existing ancestor is canonicalised and the missing names are joined back on.
 * The result is compared with the canonical root name by name. Changing the root raises a
 * generation number, by which a LibraryTicket tells that its library is no longer the current one.
 * Roots and grants each have their own mutex, and library_mutex_ is taken before root_mutex_.
 */
#include "access/path_policy.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/error.h"
#include "core/error_text.h"
#include "core/path_text.h"
#include "core/uuid.h"

namespace quillora::path_policy {
namespace {

// False for any failure of stat, such as a folder that may not be searched, and not only for a
// missing entry.
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The path with "." components and empty ones (from doubled or trailing
// slashes) dropped.
fs::path without_dot_components(const fs::path& path) {
  fs::path out;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

fs::path join_missing(fs::path base, const std::vector<fs::path>& missing) {
  for (const auto& name : missing) base /= name;
  return base;
}

std::string io_text(const std::error_code& ec) { return error_text::io(ec); }

// Where a path that cannot be canonicalised would lie: the canonical form of
// its nearest ancestor that can be, followed by the rest of its names.
fs::path nearest_resolvable_form(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return {};
  fs::path ancestor = absolute;
  std::vector<fs::path> rest;
  for (;;) {
    fs::path canonical = fs::canonical(ancestor, ec);
    if (!ec) {
      // `rest` was filled from the leaf upwards, so it is read backwards: for /n/gone/a.md with
      // only /n present it holds a.md, gone. Normalising then folds any ".." among the missing
      // names, which is_inside would take for an ordinary name.
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) canonical /= *it;
      return canonical.lexically_normal();
    }
    const fs::path parent = ancestor.parent_path();
    // The parent of "/" is "/" itself, so this test ends the climb. The caller treats the empty
    // result as outside the root.
    if (parent.empty() || parent == ancestor) return {};
    rest.push_back(ancestor.filename());
    ancestor = parent;
  }
}

}  // namespace

PathPolicy::PathPolicy(fs::path data_dir, Clock clock)
    : data_dir_(std::move(data_dir)), clock_(std::move(clock)) {}

fs::path PathPolicy::notes_root() const {
  auto root = trusted_root();
  if (!root) throw Error(std::string(kNoTrustedRoot));
  return *root;
}

std::optional<fs::path> PathPolicy::trusted_root() const {
  std::shared_lock lock(root_mutex_);
  return trusted_root_;
}

void PathPolicy::set_trusted_root(std::optional<fs::path> root) {
  // Waits until every lock handed out by LibraryTicket::hold is released, so the root cannot
  // change under work that holds one.
  std::unique_lock library(library_mutex_);
  std::unique_lock lock(root_mutex_);
  // Two empty roots count as the same, and `!root` keeps the empty optionals from being
  // dereferenced. Setting the same root again leaves the generation alone, so tickets already out
  // stay current.
  const bool same = trusted_root_.has_value() == root.has_value() && (!root || same_path(*trusted_root_, *root));
  trusted_root_ = std::move(root);
  if (!same) generation_.fetch_add(1, std::memory_order_acq_rel);
}

LibraryTicket PathPolicy::library_ticket() const {
  // The shared lock keeps set_trusted_root out between the two reads, so the generation and the
  // root in a ticket belong together. Throws when there is no root.
  std::shared_lock library(library_mutex_);
  return LibraryTicket(*this, library_generation(), notes_root());
}

bool LibraryTicket::current() const { return policy_->library_generation() == generation_; }

void LibraryTicket::check(std::string_view text) const {
  if (!current()) throw Error(std::string(text));
}

std::shared_lock<std::shared_mutex> LibraryTicket::hold(std::string_view text) const {
  std::shared_lock lock(policy_->library_mutex_);
  // Checked after locking: a check made before it could pass and the root still change before the
  // lock was held. The caller keeps the returned lock for as long as the library must stay the
  // same.
  check(text);
  return lock;
}

std::optional<fs::path> PathPolicy::previous_root() const {
  std::shared_lock lock(previous_mutex_);
  return previous_root_;
}

void PathPolicy::set_previous_root(std::optional<fs::path> root) {
  std::unique_lock lock(previous_mutex_);
  previous_root_ = std::move(root);
}

std::optional<fs::path> PathPolicy::take_previous_root() {
  std::unique_lock lock(previous_mutex_);
  // A moved-from optional still counts as holding a value, so the exchange is what really empties
  // the slot.
  return std::exchange(previous_root_, std::nullopt);
}

fs::path canonicalize(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) throw Error(io_text(ec));
  return canonical;
}

std::string random_v4_hex() {
  std::string text = uuid::new_v4();
  std::erase(text, '-');
  return text;
}

// Compares the exact bytes: /a/b and /a/b/ differ, so both sides should be canonical.
bool same_path(const fs::path& a, const fs::path& b) { return a.native() == b.native(); }

// Goes name by name and not by text prefix: /notes-old/a.md is not inside /notes, because the
// names notes-old and notes differ. The root counts as inside itself.
bool is_inside(const fs::path& path, const fs::path& root) {
  if (same_path(path, root)) return true;
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // never in a canonical path; be safe
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

fs::path PathPolicy::ensure_in_root(const fs::path& path) const {
  const fs::path root = notes_root();
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) {
    // A path outside the root is refused the same way whether it exists or not.
    if (!path.empty()) {
      // Only a path that would lie inside the root goes on to the detailed error below, which
      // names the path and the cause.
      const fs::path would_be = nearest_resolvable_form(path);
      if (would_be.empty() || !is_inside(would_be, root)) throw Error(std::string(kOutsideRoot));
    }
    throw Error("无法解析路径 " + path_text::path_to_text(path) + ": " + io_text(ec));
  }
  if (!is_inside(canonical, root)) throw Error(std::string(kOutsideRoot));
  return canonical;
}

fs::path PathPolicy::resolve_in_root(const fs::path& path) const {
  const fs::path root = notes_root();
  require_absolute_path(path);
  if (metadata_readable(path)) return ensure_in_root(path);
  // For a file still to be made, only the existing part can be canonicalised. That part must lie
  // inside the root before the missing names are joined on.
  TargetPath target = resolve_target_path(path);
  std::error_code ec;
  fs::path ancestor = fs::canonical(target.ancestor, ec);
  if (ec) throw Error("无法解析目标目录: " + io_text(ec));
  if (!is_inside(ancestor, root)) throw Error(std::string(kOutsideRoot));
  return join_missing(std::move(ancestor), target.missing);
}

fs::path PathPolicy::resolve_write_target(const fs::path& path) const {
  require_absolute_path(path);
  if (metadata_readable(path)) return canonicalize(path);
  TargetPath target = resolve_target_path(path);
  return join_missing(canonicalize(target.ancestor), target.missing);
}

// Refuses ".." outright because join_missing adds the missing names as they stand, and a ".."
// among them would climb back out of the checked ancestor.
void require_absolute_path(const fs::path& path) {
  if (!path.is_absolute()) throw Error(std::string(kNotAbsolute));
  for (const auto& part : path)
    if (part == "..") throw Error(std::string(kParentComponent));
}

TargetPath resolve_target_path(const fs::path& path) {
  fs::path current = without_dot_components(path);
  std::vector<fs::path> names;
  // Climbs until a part exists. For /n/new/a.md with only /n present it collects a.md, then new;
  // reversed below, the result is the ancestor /n with the missing names new, a.md.
  while (!metadata_readable(current)) {
    fs::path name = current.filename();
    if (name.empty() || name == "..") throw Error(std::string(kUnresolvableTarget));
    names.push_back(std::move(name));
    fs::path parent = current.parent_path();
    // Stops the loop when there is nothing left to climb, as for a relative name whose parent is
    // empty.
    if (parent.empty() || parent == current) throw Error(std::string(kUnresolvableTarget));
    current = std::move(parent);
  }
  std::reverse(names.begin(), names.end());
  return TargetPath{std::move(current), std::move(names)};
}

fs::path ensure_selected_directory(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) throw Error("无法解析目录 " + path_text::path_to_text(path) + ": " + io_text(ec));
  if (!fs::is_directory(canonical, ec)) throw Error(std::string(kNotADirectory));
  return canonical;
}

void PathPolicy::store_grant(std::string token, PathGrant grant) {
  std::lock_guard lock(grants_mutex_);
  grants_.insert_or_assign(std::move(token), std::move(grant));
}

std::optional<PathGrant> PathPolicy::take_grant(std::string_view token) {
  std::lock_guard lock(grants_mutex_);
  auto it = grants_.find(std::string(token));
  if (it == grants_.end()) return std::nullopt;
  // Found, moved out and erased under one lock, so of two callers with the same token only one
  // gets the grant.
  PathGrant grant = std::move(it->second);
  grants_.erase(it);
  return grant;
}

std::optional<PathGrant> PathPolicy::find_grant(std::string_view token) const {
  std::lock_guard lock(grants_mutex_);
  auto it = grants_.find(std::string(token));
  if (it == grants_.end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released even if another thread takes the
  // entry.
  return it->second;
}

std::size_t PathPolicy::grant_count() const {
  std::lock_guard lock(grants_mutex_);
  return grants_.size();
}

}  // namespace quillora::path_policy
