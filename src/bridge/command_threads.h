// The threads commands run on, owned by the AppState: one serial command
// thread that runs queued jobs one at a time in order, and a worker pool that
// grows on demand up to kMaxWorkers threads, so a job that blocks (a dialog,
// a network wait) does not hold back the others. shutdown() (also run by the
// destructors, once) refuses new work from then on, drains what is queued and
// joins; post() answers false when it refused. The pool's stop token tells
// background jobs to end early. The shell's dispatcher posts commands here;
// run_in_background (command.h) posts background jobs to the pool.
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

namespace quillora::bridge {

inline constexpr std::string_view kDispatchLogTarget = "quillora_lib::shell::dispatch";

using Job = std::function<void()>;

class SerialQueue {
 public:
  SerialQueue();
  ~SerialQueue();
  bool post(Job job);
  void shutdown();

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
  bool post(Job job);
  // Stops the token background jobs receive; they keep their places.
  void request_stop() { stop_.request_stop(); }
  void shutdown();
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
  // Stops every running command and background job, then drains and joins
  // the serial thread (its jobs may still post to the pool), then the pool.
  // The AppState runs it while this object stays reachable: a job that is
  // draining may still post, and is refused once its queue has stopped.
  void shutdown();
  ~CommandThreads() { shutdown(); }
  CommandStops stops;  // declared first: outlives the threads
  WorkerPool pool;
  SerialQueue serial;
};

}  // namespace quillora::bridge
