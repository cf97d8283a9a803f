#include "shell/dispatch.h"

#include <exception>
#include <fmt/format.h>

#include "core/log.h"

#include "shell/command_gate.h"
#include "shell/dispatch_threads.h"

namespace quillora::shell {

using bridge::AppState;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;
using bridge::Invocation;
using bridge::Reply;
using bridge::Responder;

// ---- threads ---------------------------------------------------------------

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

bool WorkerPool::post(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  if (idle_ > 0) {
    --idle_;
    lock.unlock();
    wake_.notify_one();
  } else if (workers_.size() < kMaxWorkers) {
    workers_.emplace_back([this] { run(); });
  }
  // At the cap the job waits for the next free worker.
  return true;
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
  stops.stop_all();
  pool.request_stop();
  serial.shutdown();
  pool.shutdown();
}

// ---- dispatch --------------------------------------------------------------

constexpr std::string_view kDispatchLogTarget = "quillora_lib::shell::dispatch";

namespace {

void answer(const Responder& respond, Reply reply) noexcept {
  try {
    if (respond) respond(std::move(reply));
  } catch (const std::exception& e) {
    log::get(kDispatchLogTarget)->warn("responder failed: {}", e.what());
  } catch (...) {
    log::get(kDispatchLogTarget)->warn("responder failed");
  }
}

Reply run_handler(AppState& app, CommandStops& stops, const CommandEntry& entry,
                  const Invocation& invocation) noexcept {
  try {
    const CommandStops::Run run = stops.begin();
    struct End {
      CommandStops& stops;
      std::uint64_t id;
      ~End() { stops.end(id); }
    } end{stops, run.id};
    CommandContext ctx{app, invocation.name, invocation.label, invocation.local_origin, run.token, &stops, run.id};
    return entry.handler(ctx, invocation.payload);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("command failed with an unknown error");
  }
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

void dispatch_command(AppState& app, Invocation invocation, Responder respond) {
  if (command_gate(app, invocation.name, invocation.label) == GateDecision::Refuse) {
    answer(respond, std::string(kLockedRefusal));
    return;
  }
  const CommandEntry* entry = app.commands ? app.commands->find(invocation.name) : nullptr;
  if (!entry) {
    answer(respond, command_not_found_text(invocation.name));
    return;
  }
  auto job = [&app, &stops = app.threads->stops, entry, invocation = std::move(invocation), respond]() {
    answer(respond, run_handler(app, stops, *entry, invocation));
  };
  try {
    const bool queued = entry->mode == CommandMode::Sync ? app.threads->serial.post(std::move(job))
                                                         : app.threads->pool.post(std::move(job));
    if (!queued) answer(respond, std::string(kShuttingDownRefusal));
  } catch (const std::exception& e) {
    // Could not queue (no thread could be started): the job never runs.
    answer(respond, std::string(e.what()));
  }
}

void set_cancel_key(const CommandContext& ctx, std::string key) {
  if (ctx.stops != nullptr) ctx.stops->set_key(ctx.run_id, std::move(key));
}

bool cancel_command(AppState& app, std::string_view key) {
  return !key.empty() && app.threads && app.threads->stops.stop(key) > 0;
}

}  // namespace quillora::shell

namespace quillora::bridge {

void run_in_background(AppState& app, std::function<void(std::stop_token)> job) {
  shell::WorkerPool& pool = app.threads->pool;
  const bool queued = pool.post([job = std::move(job), token = pool.stop_token()]() {
    try {
      job(token);
    } catch (const std::exception& e) {
      log::get(shell::kDispatchLogTarget)->warn("background job failed: {}", e.what());
    } catch (...) {
      log::get(shell::kDispatchLogTarget)->warn("background job failed");
    }
  });
  if (!queued) log::get(shell::kDispatchLogTarget)->info("background job not started: shutting down");
}

}  // namespace quillora::bridge
