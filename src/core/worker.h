// Worker threads: a fixed pool and a serial queue.
//
// A job is a callable taking a std::stop_token (or nothing). submit() returns
// a std::future for the job's result; post() takes a completion callback
// instead. A job's exception never ends the process: submit() hands it to
// the future, post() to the callback (or the log when there is none).
// Cancellation is cooperative: request_stop() and the destructor signal the
// token every job receives; the destructor then drops jobs that have not
// started (a dropped submit() breaks its promise; a dropped post() reports
// quillora::Error "job cancelled" to its callback) and waits for running ones.
// A SerialQueue runs its jobs one at a time in the order submitted.
// All member functions are thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace quillora::worker {

using Completion = std::function<void(std::exception_ptr error)>;

class Pool {
 public:
  explicit Pool(std::size_t threads, std::string name = "worker");
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  template <class F>
  auto submit(F&& job) {
    using R = decltype(invoke_job(job, std::stop_token{}));
    auto task = std::make_shared<std::packaged_task<R(std::stop_token)>>(
        [job = std::forward<F>(job)](std::stop_token token) mutable { return invoke_job(job, token); });
    auto future = task->get_future();
    enqueue({[task](std::stop_token token) { (*task)(token); }, {}});
    return future;
  }

  // on_done receives nullptr on success, else the job's exception.
  void post(std::function<void(std::stop_token)> job, Completion on_done = {});

  void request_stop();
  std::stop_token stop_token() const;
  // Blocks until no job is queued or running.
  void wait_idle();
  std::size_t size() const { return threads_.size(); }

 private:
  struct Job {
    std::function<void(std::stop_token)> run;
    std::function<void()> drop;
  };

  template <class F>
  static decltype(auto) invoke_job(F& job, std::stop_token token) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      return job(token);
    } else {
      return job();
    }
  }

  void enqueue(Job job);
  void run_thread();

  std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> queue_;
  std::size_t active_ = 0;
  bool closing_ = false;
  std::stop_source stop_;
  std::vector<std::thread> threads_;
};

// Jobs run one after another, in submission order, on one thread of its own.
class SerialQueue {
 public:
  explicit SerialQueue(std::string name = "serial") : pool_(1, std::move(name)) {}

  template <class F>
  auto submit(F&& job) {
    return pool_.submit(std::forward<F>(job));
  }
  void post(std::function<void(std::stop_token)> job, Completion on_done = {}) {
    pool_.post(std::move(job), std::move(on_done));
  }
  void request_stop() { pool_.request_stop(); }
  void wait_idle() { pool_.wait_idle(); }

 private:
  Pool pool_;
};

}  // namespace quillora::worker
