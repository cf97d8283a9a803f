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
//
// run_preemptible runs a sync round on the calling thread under the lock; the
// round gives the lock up only inside RoundFrame::wait, around its store
// operations, and gives way there when a pre-empting command advanced the
// generation meanwhile (see below).
// Lock order: the operation lock first, then the generation's own lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

// The watched generation counter. An advance also requests the stop sources
// of every running round frame, on the advancing thread, so a round waiting on
// the network is cancelled without any thread polling the counter.
class Generation {
 public:
  std::uint64_t value() const;
  std::uint64_t version() const;
  void advance();

  // Subscribes a round frame: the value and version at subscription, read
  // together, and an id for unsubscribe. `source` is requested by every later
  // advance until unsubscribed.
  struct Subscription {
    std::uint64_t id;
    std::uint64_t value;
    std::uint64_t version;
  };
  Subscription subscribe(std::stop_source source);
  void unsubscribe(std::uint64_t id);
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
  std::uint64_t next_subscriber_ = 0;
  std::vector<std::pair<std::uint64_t, std::stop_source>> subscribers_;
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
// Whether some holder has the permit now; takes nothing, so a round starting
// at that moment is not refused because of the question.
bool round_permit_held();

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

// ---- the round side ------------------------------------------------------

// What an outer owner of a round (the watcher's stop, the Baidu guard) may
// add: a stop token that abandons the round like a local change does, and the
// text the round then ends with.
//
// An owner may also hold a guard of its own around every step of the round,
// outside the operation lock (the Baidu authorization guard): `resume` takes
// it before the lock at the start and after every wait and gives the text to
// abandon the round with when the round may not go on (it then holds
// nothing); `suspend` gives it back after the lock at every wait and at the
// end, told whether the step ended by an unhandled failure. Both or neither.
struct RoundOwner {
  std::stop_token stop{};
  std::string stop_text = std::string(kRoundYielded);
  std::function<std::optional<std::string>()> resume{};
  std::function<void(bool failed)> suspend{};
};

// The frame of one round inside run_preemptible. The round holds the
// operation lock except inside wait(): every store operation and the round's
// first scan go through wait, which releases the lock, runs fn with a stop
// token and takes the lock back. The token is requested when the generation
// advances or the owner stops the round. After fn the notice comes first: a
// moved generation (or an owner's stop) abandons the round even when fn
// succeeded; a poisoned lock abandons it with kLockUnavailable. Abandoning
// throws a frame-private type that does not derive from std::exception, so
// `catch (const std::exception&)` in a round lets it pass; the round then
// unwinds without the lock, and run_preemptible returns the text. Rounds
// must not swallow it with catch (...): a frame that was abandoned stays so,
// and its result is the abandon text whatever the round returns.
//
// The DbState writer mutex is taken inside the lock and never held across a
// wait. An exception thrown by fn is rethrown after the lock is taken back.
class RoundFrame;
namespace detail {
struct FrameAccess;
}

class RoundFrame {
 public:
  RoundFrame(const RoundFrame&) = delete;
  RoundFrame& operator=(const RoundFrame&) = delete;
  ~RoundFrame();

  std::uint64_t start_generation() const { return start_value_; }
  // Requested once the round is to give way; fn of wait gets it too.
  std::stop_token stop_token() const { return source_.get_token(); }

  // A wait inside a wait runs fn as part of the outer one.
  template <class Fn>
  std::invoke_result_t<Fn&, std::stop_token> wait(Fn&& fn) {
    using Result = std::invoke_result_t<Fn&, std::stop_token>;
    if (waiting_) return fn(source_.get_token());
    release_for_wait();
    std::exception_ptr failure;
    if constexpr (std::is_void_v<Result>) {
      try {
        fn(source_.get_token());
      } catch (...) {
        failure = std::current_exception();
      }
      retake_after_wait();
      if (failure) std::rethrow_exception(failure);
    } else {
      std::optional<Result> result;
      try {
        result.emplace(fn(source_.get_token()));
      } catch (...) {
        failure = std::current_exception();
      }
      retake_after_wait();
      if (failure) std::rethrow_exception(failure);
      return std::move(*result);
    }
  }

 private:
  struct Abandon {
    std::string text;
  };
  friend struct detail::FrameAccess;

  explicit RoundFrame(RoundOwner owner);
  // Takes the lock at the start; the abandon text when the round may not run.
  std::optional<std::string> enter();
  void release_for_wait();    // throws Abandon
  void retake_after_wait();   // throws Abandon
  void notice_checks();       // the change notice and the owner's stop
  void resume_owner();        // the owner's guard; throws Abandon
  void suspend_owner(bool failed) noexcept;
  void retake_checks();       // under the lock: poison and the generation
  [[noreturn]] void abandon(std::string text);
  // Releases the lock at the end, poisoning it first when asked.
  void leave(bool poison) noexcept;

  std::stop_source source_;
  RoundOwner owner_;
  std::optional<std::stop_callback<std::function<void()>>> owner_link_;
  std::uint64_t subscription_id_;
  std::uint64_t start_value_;
  std::uint64_t seen_version_;
  std::unique_lock<std::mutex> lock_;
  std::optional<std::string> abandoned_;
  bool waiting_ = false;
  bool owner_held_ = false;
};

// Runs a round (a callable taking RoundFrame&) on the calling thread, holding
// the operation lock between its waits. Gives the round's result, or a text:
// kRoundYielded when a pre-empting command advanced the generation after the
// start (a command that finished before does not count), the owner's stop
// text, kLockUnavailable when the lock is poisoned, the text of a
// quillora::Error the round threw (the lock stays sound), or
// kOperationFailedPrefix and the description of any other exception, which
// poisons the lock when it escapes while the round holds it.
namespace detail {

// run_preemptible's way into the frame.
struct FrameAccess {
  static RoundFrame make(RoundOwner owner) { return RoundFrame(std::move(owner)); }
  static std::optional<std::string> enter(RoundFrame& f) { return f.enter(); }
  static void leave(RoundFrame& f, bool poison) noexcept { f.leave(poison); }
  static const std::optional<std::string>& abandoned(const RoundFrame& f) { return f.abandoned_; }
};

}  // namespace detail

template <class Round>
auto run_preemptible(Round&& round, RoundOwner owner = {})
    -> std::expected<std::invoke_result_t<Round&, RoundFrame&>, std::string> {
  using Result = std::invoke_result_t<Round&, RoundFrame&>;
  using Outcome = std::expected<Result, std::string>;
  using Access = detail::FrameAccess;
  RoundFrame frame = Access::make(std::move(owner));
  if (auto refused = Access::enter(frame)) return std::unexpected(std::move(*refused));
  // Whatever the round did after an abandon, the abandon text is the outcome.
  auto abandoned = [&]() -> const std::optional<std::string>& { return Access::abandoned(frame); };
  std::exception_ptr failure;
  std::optional<Outcome> outcome;
  try {
    if constexpr (std::is_void_v<Result>) {
      round(frame);
      outcome.emplace();
    } else {
      outcome.emplace(round(frame));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (abandoned()) {
    Access::leave(frame, false);
    return std::unexpected(*abandoned());
  }
  if (!failure) {
    Access::leave(frame, false);
    return std::move(*outcome);
  }
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    Access::leave(frame, false);
    return std::unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    Access::leave(frame, true);
    return std::unexpected(std::string(kOperationFailedPrefix) + e.what());
  } catch (...) {
    Access::leave(frame, true);
    return std::unexpected(std::string(kOperationFailedPrefix) + "unknown failure");
  }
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
