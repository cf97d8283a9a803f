#include "sync/local_operation.h"

#include <atomic>
#include <vector>

#include "access/path_policy.h"

namespace quillora::sync::local_operation {

OperationLock& operation_lock() {
  static OperationLock lock;
  return lock;
}

OperationLockHold::OperationLockHold() : lock_(operation_lock().mutex) {
  if (operation_lock().poisoned) {
    lock_.unlock();
    throw Error(std::string(kLockUnavailable));
  }
}

OperationLockHold::~OperationLockHold() = default;

void OperationLockHold::poison() noexcept {
  if (lock_.owns_lock()) operation_lock().poisoned = true;
}

std::uint64_t Generation::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

std::uint64_t Generation::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

void Generation::advance() {
  {
    std::lock_guard lock(mutex_);
    ++value_;
    ++version_;
  }
  changed_.notify_all();
}

Generation& generation() {
  static Generation counter;
  return counter;
}

GenerationObserver::GenerationObserver()
    : seen_version_(generation().version()), start_value_(generation().value()) {}

bool GenerationObserver::changed() const { return generation().version() != seen_version_; }

namespace {
std::atomic<bool> round_permit_taken{false};
}

RoundPermit::~RoundPermit() {
  if (held_) round_permit_taken.store(false);
}

std::optional<RoundPermit> try_acquire_round_permit() {
  bool expected = false;
  if (!round_permit_taken.compare_exchange_strong(expected, true)) return std::nullopt;
  return RoundPermit();
}

namespace {

// Components without empty or "." ones, so separators and "." do not count.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    parts.push_back(text);
  }
  return parts;
}

}  // namespace

void ensure_same_library(const path_policy::PathPolicy& policy, const fs::path& started_root) {
  if (components(policy.notes_root()) != components(started_root)) throw Error(std::string(kLibrarySwitched));
}

fs::path resolve_markdown_note_path(const path_policy::PathPolicy& policy, const fs::path& path) {
  fs::path resolved = policy.resolve_in_root(path);
  if (resolved.extension() != ".md") throw Error(std::string(kNotMarkdown));
  return resolved;
}

fs::path require_markdown_note_path(const path_policy::PathPolicy& policy, const fs::path& path) {
  fs::path resolved = policy.ensure_in_root(path);
  if (resolved.extension() != ".md") throw Error(std::string(kNotMarkdown));
  return resolved;
}

}  // namespace quillora::sync::local_operation
