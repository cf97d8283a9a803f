// PathPolicy: the trusted notes root, the root the last switch replaced, and
// the one-use file grants; and the rules by which every file-handling command
// turns a path from the page into a path it may touch.
//
// Canonical paths are what realpath(3) gives: absolute, every link followed,
// no "." or ".." and no trailing slash. Identity and containment compare
// exact components of canonical paths, byte for byte: no case folding, so a
// sibling folder that differs only in letter case is a different folder. A
// path that does not exist yet resolves to the canonical form of its nearest
// existing ancestor followed by the missing names. Every failure throws
// quillora::Error with the text the page shows; nothing here creates,
// changes or deletes anything on disk.
//
// Locking: the trusted root and the previous root each sit behind their own
// reader-writer lock, held only to copy or store the value, never across
// file-system calls and never two at once; the grant table has its own mutex
// (grants.h). Any thread may call anything at any time.
//
// The library generation counts changes of the trusted root. A long job that
// writes library data takes a LibraryTicket when it starts, checks it between
// its steps, and writes under LibraryTicket::hold(): a change of the root
// waits for every hold to end (the library lock, taken before the root's own
// lock), so a job whose library is gone can never write into the next one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillora::path_policy {

namespace fs = std::filesystem;

inline constexpr std::string_view kNoTrustedRoot = "尚未配置可信笔记目录";
inline constexpr std::string_view kOutsideRoot = "文件路径超出当前笔记目录";
inline constexpr std::string_view kNotAbsolute = "只允许绝对文件路径";
inline constexpr std::string_view kParentComponent = "路径不能包含上级目录";
inline constexpr std::string_view kUnresolvableTarget = "无法解析目标路径";
inline constexpr std::string_view kNotADirectory = "所选路径不是目录";
inline constexpr std::string_view kLibraryChanged = "笔记库已切换，已停止本次任务";

enum class GrantPurpose { PickedFile, ImportDirectory, SaveTarget, ExportDirectory };

struct PathGrant {
  fs::path path;
  GrantPurpose purpose;
  std::chrono::steady_clock::time_point expires_at;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

class PathPolicy;

// The library a job began on: the root and the generation it saw then. The
// policy must outlive the ticket.
class LibraryTicket {
 public:
  LibraryTicket(const PathPolicy& policy, std::uint64_t generation, fs::path root)
      : policy_(&policy), generation_(generation), root_(std::move(root)) {}
  // The root when the ticket was taken (the trusted root, canonical).
  const fs::path& root() const { return root_; }
  // The root has not changed since.
  bool current() const;
  // Throws Error(text) when the root changed since.
  void check(std::string_view text = kLibraryChanged) const;
  // Keeps the root from changing while the returned lock lives; throws
  // Error(text) when it changed already. Hold it only around the write.
  [[nodiscard]] std::shared_lock<std::shared_mutex> hold(std::string_view text = kLibraryChanged) const;

 private:
  const PathPolicy* policy_;
  std::uint64_t generation_;
  fs::path root_;
};

class PathPolicy {
 public:
  // clock: the monotonic clock grants expire by (tests pass their own).
  explicit PathPolicy(fs::path data_dir, Clock clock = std::chrono::steady_clock::now);

  const fs::path& data_dir() const { return data_dir_; }

  // The trusted root; throws kNoTrustedRoot when none is set.
  fs::path notes_root() const;
  std::optional<fs::path> trusted_root() const;
  // A root other than the current one advances the library generation,
  // after every LibraryTicket::hold() has ended.
  void set_trusted_root(std::optional<fs::path> root);
  std::uint64_t library_generation() const { return generation_.load(std::memory_order_acquire); }
  // The library as it stands now; throws kNoTrustedRoot when there is none.
  LibraryTicket library_ticket() const;
  std::optional<fs::path> previous_root() const;
  void set_previous_root(std::optional<fs::path> root);
  std::optional<fs::path> take_previous_root();

  // An existing object inside the root, canonical.
  fs::path ensure_in_root(const fs::path& path) const;
  // An absolute path inside the root that may not exist yet.
  fs::path resolve_in_root(const fs::path& path) const;
  // Anywhere on disk (authorised by a grant, not by the root).
  fs::path resolve_write_target(const fs::path& path) const;

  // The grant table (grants.cpp).
  void store_grant(std::string token, PathGrant grant);
  std::optional<PathGrant> take_grant(std::string_view token);
  // The grant without using it up.
  std::optional<PathGrant> find_grant(std::string_view token) const;
  std::size_t grant_count() const;
  std::chrono::steady_clock::time_point now() const { return clock_(); }

  // Serialises switches and rollbacks of the root against each other.
  std::mutex& switch_mutex() { return switch_mutex_; }

 private:
  friend class LibraryTicket;
  const fs::path data_dir_;
  Clock clock_;
  mutable std::shared_mutex root_mutex_;
  std::optional<fs::path> trusted_root_;
  mutable std::shared_mutex previous_mutex_;
  std::optional<fs::path> previous_root_;
  std::mutex switch_mutex_;
  // Held shared by writing jobs, exclusively by a change of the root.
  mutable std::shared_mutex library_mutex_;
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex grants_mutex_;
  std::unordered_map<std::string, PathGrant> grants_;
};

// realpath; throws the bare file-system error text.
fs::path canonicalize(const fs::path& path);

// Refuses a relative path (kNotAbsolute), then any ".." component (kParentComponent).
void require_absolute_path(const fs::path& path);

struct TargetPath {
  fs::path ancestor;            // nearest existing ancestor, as written
  std::vector<fs::path> missing;  // names below it, nearest first
};
// Walks up until an object's metadata can be read; throws kUnresolvableTarget
// when it runs out of names.
TargetPath resolve_target_path(const fs::path& path);

// The canonical path of an existing folder.
fs::path ensure_selected_directory(const fs::path& path);

// A fresh random version-4 UUID as 32 lowercase hex digits (no hyphens).
std::string random_v4_hex();

// Exact byte equality of the two paths' texts.
bool same_path(const fs::path& a, const fs::path& b);

// True when `path` is `root` or below it (whole components). Both canonical.
bool is_inside(const fs::path& path, const fs::path& root);

}  // namespace quillora::path_policy
