/*
 * Serialises file-changing commands with sync rounds and lets a command make a running round give
 * way. A command that pre-empts advances the generation while it holds the operation lock, which
 * also requests the stop source of each subscribed round. A round frame subscribes when built,
 * takes the owner's guard and then the lock, and gives them back in reverse order around each
 * wait. After a wait it compares the generation with what it saw at the start and abandons the
 * round if it moved. The round permit is a separate flag that is not tied to the lock.
 */
#include "sync/local_operation.h"

#include <atomic>
#include <vector>

#include "access/path_policy.h"

namespace quillora::sync::local_operation {

OperationLock& operation_lock() {
  static OperationLock lock;
  return lock;
}

// The poisoned flag is read only once lock_ holds the mutex that guards it.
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

// Copies of a stop source share one stop state, so requesting the copies stops the frames' own
// sources, even if a frame unsubscribes after the mutex is released.
void Generation::advance() {
  std::vector<std::stop_source> to_stop;
  {
    std::lock_guard lock(mutex_);
    ++value_;
    ++version_;
    to_stop.reserve(subscribers_.size());
    for (const auto& [id, source] : subscribers_) to_stop.push_back(source);
  }
  changed_.notify_all();
  // Outside the mutex: a stop callback may be a request's cancellation.
  for (auto& source : to_stop) source.request_stop();
}

// The id, value and version are taken under one lock, so an advance either is already in the
// returned numbers or will request this source.
Generation::Subscription Generation::subscribe(std::stop_source source) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_subscriber_++;
  subscribers_.emplace_back(id, std::move(source));
  return {id, value_, version_};
}

void Generation::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [id](const auto& entry) { return entry.first == id; });
}

Generation& generation() {
  static Generation counter;
  return counter;
}

// The version is read before the value, following the member order. If an advance falls between,
// say version 4 is read and then value 5, changed() reports true, so the change is not missed.
GenerationObserver::GenerationObserver()
    : seen_version_(generation().version()), start_value_(generation().value()) {}

bool GenerationObserver::changed() const { return generation().version() != seen_version_; }

RoundFrame::RoundFrame(RoundOwner owner) : owner_(std::move(owner)) {
  const auto sub = generation().subscribe(source_);
  subscription_id_ = sub.id;
  start_value_ = sub.value;
  seen_version_ = sub.version;
  if (owner_.stop.stop_possible()) {
    // If the owner has already stopped, the callback runs here at once. It captures this, so the
    // frame must stay at its address; it can be neither copied nor moved.
    owner_link_.emplace(owner_.stop, std::function<void()>([this] { source_.request_stop(); }));
  }
}

RoundFrame::~RoundFrame() {
  // Destroying the link first waits for a callback running on another thread, so none can touch
  // source_ during the teardown.
  owner_link_.reset();
  generation().unsubscribe(subscription_id_);
  if (lock_.owns_lock()) lock_.unlock();
  suspend_owner(false);
}

std::optional<std::string> RoundFrame::enter() {
  try {
    resume_owner();
    lock_ = std::unique_lock(operation_lock().mutex);
    retake_checks();
  } catch (const Abandon& a) {
    return a.text;
  }
  return std::nullopt;
}

// The first text is kept, so a round that swallows the exception and abandons again still ends
// with the original reason.
void RoundFrame::abandon(std::string text) {
  if (lock_.owns_lock()) lock_.unlock();
  suspend_owner(false);
  if (!abandoned_) abandoned_ = std::move(text);
  throw Abandon{*abandoned_};
}

void RoundFrame::resume_owner() {
  if (!owner_.resume) return;
  if (auto refused = owner_.resume()) abandon(std::move(*refused));
  // Set only after resume agreed, so a refusal does not lead to a suspend of a guard that was not
  // taken.
  owner_held_ = true;
}

void RoundFrame::suspend_owner(bool failed) noexcept {
  if (!owner_held_) return;
  // Clearing the flag first makes repeated calls from abandon, leave and the destructor give the
  // guard back once.
  owner_held_ = false;
  owner_.suspend(failed);
}

void RoundFrame::notice_checks() {
  if (generation().version() != seen_version_) abandon(std::string(kRoundYielded));
  if (owner_.stop.stop_requested()) abandon(owner_.stop_text);
}

// Under the lock: the generation can only move while the lock is free, so
// this one read tells whether a command pre-empted the round meanwhile.
void RoundFrame::retake_checks() {
  if (operation_lock().poisoned) abandon(std::string(kLockUnavailable));
  if (generation().value() != start_value_) abandon(std::string(kRoundYielded));
  notice_checks();
}

void RoundFrame::release_for_wait() {
  // An abandoned frame no longer owns the lock, and unlocking it again would throw a different
  // error, so this check comes first.
  if (abandoned_) throw Abandon{*abandoned_};
  notice_checks();
  lock_.unlock();
  suspend_owner(false);
  waiting_ = true;
}

void RoundFrame::retake_after_wait() {
  // Cleared before anything can throw; otherwise a later wait would take itself for a nested one
  // and skip the checks.
  waiting_ = false;
  // Checked before the lock is requested, so a round that must give way does not queue behind the
  // command that pre-empted it.
  notice_checks();
  resume_owner();
  lock_.lock();
  retake_checks();
}

// After an abandon the lock is already free, so even a request to poison changes nothing.
void RoundFrame::leave(bool poison) noexcept {
  if (lock_.owns_lock()) {
    if (poison) operation_lock().poisoned = true;
    lock_.unlock();
  }
  suspend_owner(poison);
}

namespace {
std::atomic<bool> round_permit_taken{false};
}

RoundPermit::~RoundPermit() {
  // A moved-from permit has held_ false, so only the last holder clears the flag.
  if (held_) round_permit_taken.store(false);
}

std::optional<RoundPermit> try_acquire_round_permit() {
  bool expected = false;
  // Test and set are one atomic step, so of two simultaneous callers just one gets the permit.
  if (!round_permit_taken.compare_exchange_strong(expected, true)) return std::nullopt;
  return RoundPermit();
}

bool round_permit_held() { return round_permit_taken.load(); }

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
  // The extension is tested on the resolved path. "a.MD" is refused, and so is a file named just
  // ".md", whose extension is empty.
  if (resolved.extension() != ".md") throw Error(std::string(kNotMarkdown));
  return resolved;
}

fs::path require_markdown_note_path(const path_policy::PathPolicy& policy, const fs::path& path) {
  fs::path resolved = policy.ensure_in_root(path);
  if (resolved.extension() != ".md") throw Error(std::string(kNotMarkdown));
  return resolved;
}

}  // namespace quillora::sync::local_operation
