// The threads commands run on (internal to dispatch): one serial command
// thread that runs queued jobs one at a time in order, and a worker pool that
// grows on demand up to kMaxWorkers threads, so a job that blocks (a dialog,
// a network wait) does not hold back the others. Both drain their queues
// before they stop; the pool's stop token tells background jobs to end early.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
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

// The stop sources of the commands running now, by run id, with the key
// a cancel command names them by. After stop_all every new run starts stopped.
class CommandStops {
 public:
  struct Run {
    std::uint64_t id;
    std::stop_token token;
  };
  Run begin();
  void end(std::uint64_t id);
  void set_key(std::uint64_t id, std::string key);
  std::size_t stop(std::string_view key);
  void stop_all();

 private:
  struct Entry {
    std::stop_source source;
    std::string key;
  };
  std::mutex mutex_;
  std::map<std::uint64_t, Entry> running_;
  std::uint64_t next_id_ = 1;
  bool all_stopped_ = false;
};

struct CommandThreads {
  // Stops every running command before the threads below drain and join.
  ~CommandThreads() { stops.stop_all(); }
  CommandStops stops;  // declared first: outlives the threads
  WorkerPool pool;
  SerialQueue serial;  // stops first: its jobs may still post to the pool
};

}  // namespace quillora::shell
