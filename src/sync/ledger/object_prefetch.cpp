/*
 * Worker threads fetch slots in list order while take() and passed() consume them; both sides meet
 * in slots_, next_, released_ and held_bytes_, guarded by m_. A slot goes from kQueued through
 * kFetching to kReady or kFailed, and ends as kGone once take() or passed() has dealt with it.
 * Slots are filled before the first thread starts and never added later, so references into slots_
 * stay valid.
 */
#include "sync/ledger/object_prefetch.h"

#include <algorithm>

#include "sync/ledger/outbox.h"

namespace quillora::sync::ledger {

ObjectPrefetch::ObjectPrefetch(const remote::RemoteBackend& backend, std::vector<PrefetchItem> items,
                               std::stop_token stop)
    : backend_(backend), link_(std::move(stop), [this] {
        stop_.request_stop();
        // The lock closes the gap between a waiter's check of stop_ and its sleep, so the notify
        // is not lost. If stop was already requested, this runs inside the constructor, which
        // works because m_, cv_ and stop_ are declared before link_.
        std::lock_guard lock(m_);
        cv_.notify_all();
      }) {
  slots_.reserve(items.size());
  for (auto& item : items) {
    by_rel_.emplace(item.rel, slots_.size());
    slots_.push_back(Slot{std::move(item), State::kQueued, {}});
  }
  const std::size_t n = std::min(kPrefetchThreads, slots_.size());
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
}

ObjectPrefetch::~ObjectPrefetch() {
  stop_.request_stop();
  {
    std::lock_guard lock(m_);
    cv_.notify_all();
  }
  threads_.clear();  // joins
}

bool ObjectPrefetch::may_start() const {
  // With released_ at 0, slots 0 to 63 may start and slot 64 waits for passed(). held_bytes_
  // counts arrived bytes only, not fetches in flight.
  return next_ < slots_.size() && next_ < released_ + kPrefetchWindow && held_bytes_ < kPrefetchBytes;
}

void ObjectPrefetch::work() {
  while (true) {
    std::size_t index = 0;
    std::string hash;
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] {
        next_ = std::max(next_, released_);
        return stop_.stop_requested() || next_ >= slots_.size() || may_start();
      });
      if (stop_.stop_requested() || next_ >= slots_.size()) return;
      index = next_++;
      Slot& slot = slots_[index];
      // take() can have claimed this slot while it was still queued; it is kGone by now.
      if (slot.state != State::kQueued) continue;
      slot.state = State::kFetching;
      ++started_;
      hash = slot.item.hash;
    }
    auto got = fetch_object(backend_, hash, stop_.get_token());
    std::lock_guard lock(m_);
    Slot& slot = slots_[index];
    // passed(), or a take() whose wait was stopped, may have set kGone meanwhile; the bytes are
    // then dropped and never enter held_bytes_.
    if (slot.state == State::kFetching) {
      if (got) {
        slot.bytes = std::move(*got);
        held_bytes_ += slot.bytes.size();
        slot.state = State::kReady;
      } else {
        slot.state = State::kFailed;
      }
    }
    cv_.notify_all();
  }
}

std::expected<std::string, StoreError> ObjectPrefetch::take(const std::string& rel, const std::string& hash,
                                                           std::stop_token stop) {
  {
    std::unique_lock lock(m_);
    const auto found = by_rel_.find(rel);
    if (found != by_rel_.end() && slots_[found->second].item.hash == hash) {
      Slot& slot = slots_[found->second];
      if (slot.state == State::kFetching) cv_.wait(lock, stop, [&] { return slot.state != State::kFetching; });
      const State state = slot.state;
      std::string bytes = std::move(slot.bytes);
      if (state == State::kReady) held_bytes_ -= bytes.size();
      slot.bytes.clear();
      slot.state = State::kGone;
      cv_.notify_all();
      if (state == State::kReady) return bytes;
    }
  }
  // Not listed, not started yet, failed, or the round is stopping: fetched
  // here, so the path meets its own fetch's outcome.
  return fetch_object(backend_, hash, std::move(stop));
}

void ObjectPrefetch::passed(std::size_t position) {
  std::lock_guard lock(m_);
  while (released_ < slots_.size() && slots_[released_].item.position <= position) {
    Slot& slot = slots_[released_];
    if (slot.state == State::kReady) held_bytes_ -= slot.bytes.size();
    slot.bytes = std::string();
    slot.state = State::kGone;
    ++released_;
  }
  cv_.notify_all();
}

std::size_t ObjectPrefetch::started() const {
  std::lock_guard lock(m_);
  return started_;
}

}  // namespace quillora::sync::ledger
