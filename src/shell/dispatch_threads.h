// The threads commands run on (internal to dispatch): one serial command
// thread that runs queued jobs one at a time in order, and a worker pool that
// grows on demand up to kMaxWorkers threads, so a job that blocks (a dialog,
// a network wait) does not hold back the others. Both drain their queues
// before they stop; the pool's stop token tells background jobs to end early.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace quillora::shell {

using Job = std::function<void()>;

class SerialQueue {
 public:
  SerialQueue();
  ~SerialQueue();
  void post(Job job);

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

class WorkerPool {
 public:
  static constexpr std::size_t kMaxWorkers = 64;
  WorkerPool() = default;
  ~WorkerPool();
  void post(Job job);
  std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::stop_source stop_;
};

struct CommandThreads {
  WorkerPool pool;
  SerialQueue serial;  // stops first: its jobs may still post to the pool
};

}  // namespace quillora::shell
