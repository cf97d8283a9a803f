// Index-ordered work spread over a few threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace quillora::parallel {

// Runs body(i) for every i below `count` on up to `max_threads` threads, the
// caller's among them, handing the indices out in ascending order. Once a
// call has failed no further index is started, and the failure of the lowest
// index is rethrown: the one a run of them in turn would have met.
template <class Body>
void for_each_index(std::size_t count, std::size_t max_threads, Body&& body) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex failure_mutex;
  std::size_t failed_at = count;
  std::exception_ptr failure;
  const auto work = [&] {
    while (!failed.load(std::memory_order_relaxed)) {
      const std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      try {
        body(i);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (i < failed_at) {
          failed_at = i;
          failure = std::current_exception();
        }
        failed = true;
      }
    }
  };
  const std::size_t threads =
      std::min({max_threads, static_cast<std::size_t>(std::max(1U, std::thread::hardware_concurrency())), count});
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quillora::parallel
