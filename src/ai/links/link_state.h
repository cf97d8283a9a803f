// LinkState: the managed state of link analysis, one per process.
//
// It holds the one permit that job steps and applies take without waiting
// (so at most one link request or one apply runs at a time) and the list of
// the 8 most recent preview plans behind its own mutex. Lock order, where
// several are held: permit, plan list, local operation lock, writer.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/links/suggestion.h"

namespace quillora::ai::links {

inline constexpr std::size_t kMaxPlans = 8;

struct LinkPlan {
  std::string plan_id;
  std::filesystem::path root;
  std::vector<LinkSuggestion> suggestions;
};

class LinkState {
 public:
  // The held permit; given back when destroyed.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (state_) state_->permit_.store(false);
    }

   private:
    friend class LinkState;
    explicit Permit(LinkState* state) : state_(state) {}
    LinkState* state_;
  };

  // Never waits: nullopt while another holder has the permit.
  std::optional<Permit> try_acquire() {
    bool expected = false;
    if (!permit_.compare_exchange_strong(expected, true)) return std::nullopt;
    return Permit(this);
  }

  std::mutex plans_mutex;
  std::deque<LinkPlan> plans;  // oldest first; guarded by plans_mutex

  // Appends under the plan mutex, dropping the oldest beyond kMaxPlans.
  void store_plan(LinkPlan plan) {
    std::lock_guard lock(plans_mutex);
    while (plans.size() >= kMaxPlans) plans.pop_front();
    plans.push_back(std::move(plan));
  }

 private:
  std::atomic<bool> permit_{false};
};

}  // namespace quillora::ai::links
