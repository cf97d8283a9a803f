// The threads commands run on, owned by the AppState: one serial command
// thread that runs queued jobs one at a time in order, and a worker pool that
// grows on demand up to kMaxWorkers threads, so a job that blocks (a dialog,
// a network wait) does not hold back the others. shutdown() (also run by the
// destructors, once) refuses new work from then on, drains what is queued and
// joins; post() answers false when it refused. The pool's stop token tells
// background jobs to end early. The shell's dispatcher posts commands here;
// run_in_background (command.h) posts background jobs to the pool.
//
// The network lane is a second WorkerPool for the commands that wait on a
// remote service (up to minutes each): it has its own cap and keeps no
// queue, so when every one of its threads waits, the next call is refused at
// once (offer() answers Full) rather than waiting behind them, and a burst of
// such calls never holds back the worker pool's note reads and saves.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillora::bridge {

inline constexpr std::string_view kDispatchLogTarget = "quillora_lib::shell::dispatch";
// Threads of the network lane; a call beyond them is answered kNetworkBusy.
inline constexpr std::size_t kMaxNetworkWorkers = 24;
inline constexpr std::string_view kNetworkBusy = "同时进行的网络请求过多，请等待当前请求完成后再试";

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
  enum class Offer { Queued, Full, Stopped };
  // max_waiting: jobs that may wait for a thread once max_workers run;
  // unbounded when absent.
  explicit WorkerPool(std::size_t max_workers = kMaxWorkers, std::optional<std::size_t> max_waiting = std::nullopt)
      : max_workers_(max_workers), max_waiting_(max_waiting) {}
  ~WorkerPool();
  bool post(Job job) { return offer(std::move(job)) == Offer::Queued; }
  Offer offer(Job job);
  // Stops the token background jobs receive; they keep their places.
  void request_stop() { stop_.request_stop(); }
  void shutdown();
  std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  void run();
  const std::size_t max_workers_;
  const std::optional<std::size_t> max_waiting_;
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
  WorkerPool network{kMaxNetworkWorkers, 0};
  WorkerPool pool;
  SerialQueue serial;
};

}  // namespace quillora::bridge
