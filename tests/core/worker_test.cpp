#include "core/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "core/error.h"

namespace worker = quillora::worker;
using namespace std::chrono_literals;

TEST(Worker, PoolRunsJobsConcurrentlyAndReturnsResults) {
  worker::Pool pool(3, "test");
  std::latch all_started(3);
  std::vector<std::future<int>> results;
  for (int i = 0; i < 3; ++i) {
    // Each job waits for the other two: this only finishes with three threads.
    results.push_back(pool.submit([&all_started, i] {
      all_started.arrive_and_wait();
      return i * 10;
    }));
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(results[i].get(), i * 10);

  auto failing = pool.submit([]() -> int { throw quillora::Error("boom"); });
  EXPECT_THROW(failing.get(), quillora::Error);

  std::promise<std::string> outcome;
  pool.post([](std::stop_token) { throw std::runtime_error("posted boom"); },
            [&](std::exception_ptr error) {
              try {
                std::rethrow_exception(error);
              } catch (const std::exception& e) {
                outcome.set_value(e.what());
              }
            });
  EXPECT_EQ(outcome.get_future().get(), "posted boom");
  pool.post([](std::stop_token) { throw std::runtime_error("nobody listens"); });  // only logged
  pool.wait_idle();
}

TEST(Worker, SerialQueueKeepsOrder) {
  worker::SerialQueue queue("serial-test");
  std::vector<int> seen;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 50; ++i) done.push_back(queue.submit([&seen, i] { seen.push_back(i); }));
  for (auto& f : done) f.get();
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(seen, expected);
}

TEST(Worker, StopReachesRunningJobsAndDropsQueuedOnes) {
  std::atomic<bool> saw_stop = false;
  std::future<void> queued;
  std::promise<std::string> dropped_report;
  std::promise<void> started;
  {
    worker::Pool pool(1);
    pool.post([&](std::stop_token token) {
      started.set_value();
      while (!token.stop_requested()) std::this_thread::sleep_for(1ms);
      saw_stop = true;
    });
    started.get_future().wait();
    queued = pool.submit([] {});
    pool.post([](std::stop_token) {}, [&](std::exception_ptr error) {
      try {
        std::rethrow_exception(error);
      } catch (const quillora::Error& e) {
        dropped_report.set_value(e.what());
      }
    });
  }  // destructor: stop, drop, join
  EXPECT_TRUE(saw_stop);
  EXPECT_THROW(queued.get(), std::future_error);
  EXPECT_EQ(dropped_report.get_future().get(), "job cancelled");
}
