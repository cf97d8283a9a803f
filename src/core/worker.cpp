/*
 * Runs queued jobs on a fixed set of threads that share one mutex, one queue and one stop source.
 * Submitted and posted jobs both go through enqueue(), and run_thread() takes them from the front
 * and runs them outside the lock. post() wraps its job so that running it and dropping it end in
 * the same completion call. Destruction closes the queue first, joins the threads, then drops what
 * never started.
 */
#include "core/worker.h"

#include "core/error.h"
#include "core/log.h"

namespace quillora::worker {
namespace {

void report_unhandled(const std::string& pool, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log::get("quillora_lib::worker")->error("job on {} failed: {}", pool, e.what());
  } catch (...) {
    log::get("quillora_lib::worker")->error("job on {} failed", pool);
  }
}

}  // namespace

Pool::Pool(std::size_t threads, std::string name) : name_(std::move(name)) {
  // With no thread a queued job would wait forever, so 0 becomes 1.
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run_thread(); });
}

Pool::~Pool() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    dropped.swap(queue_);
  }
  stop_.request_stop();
  wake_.notify_all();
  for (auto& t : threads_) t.join();
  // These callbacks run after the joins and without the lock, so none of them overlaps a job of
  // this pool.
  for (auto& job : dropped) {
    if (job.drop) job.drop();
  }
}

void Pool::enqueue(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (!closing_) {
      queue_.push_back(std::move(job));
      // A moved-from std::function is in an unspecified state; clearing it keeps an accepted job
      // from also being dropped below.
      job.drop = nullptr;
    }
  }
  wake_.notify_one();
  if (job.drop) job.drop();  // the pool is closing
}

void Pool::post(std::function<void(std::stop_token)> job, Completion on_done) {
  auto done = std::make_shared<Completion>(std::move(on_done));
  const std::string name = name_;
  auto finish = [done, name](std::exception_ptr error) {
    if (*done) {
      try {
        (*done)(error);
      } catch (...) {
        report_unhandled(name, std::current_exception());
      }
    } else if (error) {
      report_unhandled(name, error);
    }
  };
  enqueue({[job = std::move(job), finish](std::stop_token token) {
             std::exception_ptr error;
             try {
               job(token);
             } catch (...) {
               error = std::current_exception();
             }
             finish(error);
           },
           [finish] { finish(std::make_exception_ptr(Error("job cancelled"))); }});
}

void Pool::run_thread() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (closing_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      // Counted under the same lock that popped the job, so wait_idle() cannot see an empty queue
      // and no active job in between.
      ++active_;
    }
    try {
      job.run(stop_.get_token());
    } catch (...) {
      report_unhandled(name_, std::current_exception());
    }
    {
      std::lock_guard lock(mutex_);
      --active_;
      if (active_ == 0 && queue_.empty()) idle_.notify_all();
    }
  }
}

// A stop source cannot be reset: jobs started after this still run, but with a token that is
// already stopped.
void Pool::request_stop() { stop_.request_stop(); }

std::stop_token Pool::stop_token() const { return stop_.get_token(); }

void Pool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return active_ == 0 && queue_.empty(); });
}

}  // namespace quillora::worker
