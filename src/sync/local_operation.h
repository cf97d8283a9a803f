// The local operation guard: keeps file-changing commands and sync rounds
// apart on the notes folder.
//
// Three process-wide objects: the local operation lock (one mutex around all
// file-changing work, poisoned for the life of the process once a holder ends
// by an unhandled failure), the local operation generation (a counter that
// only a pre-empting command advances, watched by running rounds) and the
// sync round guard (one permit, taken without waiting).
//
// run_local_operation and its siblings run a job under the lock on the
// calling command thread. A job reports an expected failure by throwing
// quillora::Error: that text is the command's answer and the lock stays
// sound. Any other exception is an unhandled failure: the lock is poisoned
// and the answer is the operation-failed text followed by its description.
// Lock order: the operation lock first, then the generation's own lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace quillora::path_policy {
class PathPolicy;
}

namespace quillora::sync::local_operation {

namespace fs = std::filesystem;

inline constexpr std::string_view kLockUnavailable = "笔记文件操作锁不可用";
inline constexpr std::string_view kLibrarySwitched = "笔记库已切换，请重新操作";
inline constexpr std::string_view kOperationFailedPrefix = "笔记文件操作失败: ";
inline constexpr std::string_view kSnapshotFailedPrefix = "读取导出快照失败: ";
inline constexpr std::string_view kRoundYielded =
    "本地笔记已变更，本轮同步已让出文件操作；下次同步将重新核对文件";
inline constexpr std::string_view kRoundBusy = "已有同步任务正在运行，请稍后重试";
inline constexpr std::string_view kNotMarkdown = "笔记操作只允许 Markdown 文件";

// The process-wide lock around file-changing work.
struct OperationLock {
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex; never cleared
};
OperationLock& operation_lock();

// Held lock; the constructor throws kLockUnavailable when poisoned.
class OperationLockHold {
 public:
  OperationLockHold();
  ~OperationLockHold();
  OperationLockHold(const OperationLockHold&) = delete;
  OperationLockHold& operator=(const OperationLockHold&) = delete;
  // Marks the lock poisoned; called when the holder failed unexpectedly.
  void poison() noexcept;

 private:
  std::unique_lock<std::mutex> lock_;
};

// The watched generation counter.
class Generation {
 public:
  std::uint64_t value() const;
  std::uint64_t version() const;
  void advance();
  // Waits until the version differs from `seen` or the timeout passes;
  // returns the current version.
  template <class Duration>
  std::uint64_t wait_change(std::uint64_t seen, Duration timeout) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return version_ != seen; });
    return version_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t value_ = 0;
  std::uint64_t version_ = 0;
};
Generation& generation();

// An observer of the generation: remembers the version it last saw.
class GenerationObserver {
 public:
  GenerationObserver();
  std::uint64_t start_value() const { return start_value_; }
  // True once the generation changed after the observer was made.
  bool changed() const;

 private:
  std::uint64_t seen_version_;
  std::uint64_t start_value_;
};

// The one-round permit; the holder returns it by destroying the object.
class RoundPermit {
 public:
  RoundPermit(RoundPermit&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  RoundPermit& operator=(RoundPermit&&) = delete;
  ~RoundPermit();

 private:
  friend std::optional<RoundPermit> try_acquire_round_permit();
  RoundPermit() : held_(true) {}
  bool held_;
};
// Never waits: nullopt when another round, reset or status read holds it.
std::optional<RoundPermit> try_acquire_round_permit();

namespace detail {

template <class Job>
auto run_guarded(bool advance, std::string_view failure_prefix, Job&& job) -> decltype(job()) {
  OperationLockHold hold;
  if (advance) generation().advance();
  try {
    return job();
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    hold.poison();
    throw Error(std::string(failure_prefix) + e.what());
  } catch (...) {
    hold.poison();
    throw Error(std::string(failure_prefix) + "unknown failure");
  }
}

}  // namespace detail

// Runs the job under the lock after advancing the generation (pre-empts a
// running round).
template <class Job>
auto run_local_operation(Job&& job) -> decltype(job()) {
  return detail::run_guarded(true, kOperationFailedPrefix, std::forward<Job>(job));
}

// The same without advancing: a running round waits for the job but goes on.
template <class Job>
auto run_local_operation_without_preemption(Job&& job) -> decltype(job()) {
  return detail::run_guarded(false, kOperationFailedPrefix, std::forward<Job>(job));
}

// A read-only snapshot under the lock; the generation is left alone.
template <class Job>
auto run_local_snapshot(Job&& job) -> decltype(job()) {
  return detail::run_guarded(false, kSnapshotFailedPrefix, std::forward<Job>(job));
}

// The library check a job starts with: throws kLibrarySwitched when the
// current notes root is not the one the command read when it started
// (compared component by component, letter case kept); the policy's own
// errors pass through.
void ensure_same_library(const path_policy::PathPolicy& policy, const fs::path& started_root);

// A path inside the current notes root that names a Markdown note (".md",
// lower case only); throws the policy's error or kNotMarkdown.
fs::path resolve_markdown_note_path(const path_policy::PathPolicy& policy, const fs::path& path);

// The canonical path of an existing Markdown note inside the current notes
// root; throws the policy's error (a missing file included) or kNotMarkdown.
fs::path require_markdown_note_path(const path_policy::PathPolicy& policy, const fs::path& path);

}  // namespace quillora::sync::local_operation
