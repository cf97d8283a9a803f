/*
 * Runs jobs on a serial thread and on growing worker pools, and keeps the stop sources of running
 * commands. A job enters a queue under its mutex, and a thread's run() loop takes it out and runs
 * it with the mutex released, so a job may itself post. Shutdown first signals stop, then lets
 * each queue drain and joins its threads.
 */
#include "bridge/command_threads.h"

#include <exception>

#include "bridge/app_state.h"
#include "bridge/command.h"
#include "core/log.h"

namespace quillora::bridge {

// thread_ is the last member declared, so the mutex, condition and queue exist before run()
// touches them.
SerialQueue::SerialQueue() : thread_([this] { run(); }) {}

SerialQueue::~SerialQueue() { shutdown(); }

void SerialQueue::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool SerialQueue::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void SerialQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    // An empty queue after the wait means stopping_ is set; while jobs remain the loop goes on, so
    // accepted work still runs.
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::shutdown() {
  stop_.request_stop();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // post() adds no worker once stopping_ is set, so the list is final here.
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
}

WorkerPool::Offer WorkerPool::offer(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return Offer::Stopped;
  // Queued jobs beyond the idle workers are the ones that wait for a thread.
  const bool can_start = idle_ > 0 || workers_.size() < max_workers_;
  // With a limit of 0 and all 24 network workers busy, 0 >= 0 holds and the call is refused at
  // once.
  if (!can_start && max_waiting_ && jobs_.size() >= *max_waiting_) return Offer::Full;
  jobs_.push_back(std::move(job));
  if (idle_ > 0) {
    // The poster claims the idle worker, not the worker on waking. With one idle, two quick offers
    // thus use that worker and start a second thread instead of both counting on the first.
    --idle_;
    lock.unlock();
    wake_.notify_one();
  } else if (workers_.size() < max_workers_) {
    workers_.emplace_back([this] { run(); });
  }
  // At the cap the job waits for the next free worker.
  return Offer::Queued;
}

void WorkerPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) return;
      ++idle_;
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      continue;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    // An exception leaving a job would end the process through std::terminate, so jobs must catch
    // their own.
    job();
    lock.lock();
  }
}

CommandStops::Run CommandStops::begin() {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  Entry& entry = running_[id];
  if (all_stopped_) entry.source.request_stop();
  return {id, entry.source.get_token()};
}

void CommandStops::end(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  running_.erase(id);
}

void CommandStops::set_key(std::uint64_t id, std::string key) {
  std::lock_guard lock(mutex_);
  if (auto it = running_.find(id); it != running_.end()) it->second.key = std::move(key);
}

std::size_t CommandStops::stop(std::string_view key) {
  std::lock_guard lock(mutex_);
  std::size_t stopped = 0;
  for (auto& [id, entry] : running_) {
    // Runs without a key hold an empty one and are never matched, even by an empty request. Stop
    // callbacks run inside request_stop() with mutex_ held, so they must not call back into this
    // object.
    if (!entry.key.empty() && entry.key == key) {
      entry.source.request_stop();
      ++stopped;
    }
  }
  return stopped;
}

void CommandStops::stop_all() {
  std::lock_guard lock(mutex_);
  all_stopped_ = true;
  for (auto& [id, entry] : running_) entry.source.request_stop();
}

void CommandThreads::shutdown() {
  // All stop signals go out before the first join; otherwise joining the serial thread could wait
  // on a job that was never told to end.
  stops.stop_all();
  pool.request_stop();
  network.request_stop();
  serial.shutdown();
  pool.shutdown();
  network.shutdown();
}

void run_in_background(AppState& app, std::function<void(std::stop_token)> job) {
  WorkerPool& pool = app.threads->pool;
  const bool queued = pool.post([job = std::move(job), token = pool.stop_token()]() {
    try {
      job(token);
    } catch (const std::exception& e) {
      log::get(kDispatchLogTarget)->warn("background job failed: {}", e.what());
    } catch (...) {
      log::get(kDispatchLogTarget)->warn("background job failed");
    }
  });
  // This pool has no waiting limit, so a refusal can only mean it has stopped.
  if (!queued) log::get(kDispatchLogTarget)->info("background job not started: shutting down");
}

}  // namespace quillora::bridge
