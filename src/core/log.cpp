/*
 * Keeps a registry of loggers, sinks and one level behind a single mutex, built on first use. A
 * new logger copies the registry's sinks and level. The functions that change either one update
 * the registry and the loggers already made under the same lock, so old and new loggers agree.
 */
#include "core/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace quillora::log {
namespace {

struct State {
  std::mutex mutex;
  spdlog::level::level_enum level = spdlog::level::off;
  std::vector<spdlog::sink_ptr> sinks;
  std::vector<std::shared_ptr<spdlog::logger>> loggers;

  State() {
    sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    if (const char* value = std::getenv(kLevelVariable); value != nullptr && *value != '\0') {
      // from_str answers off for a name it does not know, so a misspelt level leaves logging
      // silent.
      level = spdlog::level::from_str(value);
    }
  }
};

State& state() {
  static State s;
  return s;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  for (const auto& existing : s.loggers) {
    if (existing->name() == target) return existing;
  }
  auto logger = std::make_shared<spdlog::logger>(std::string(target), s.sinks.begin(), s.sinks.end());
  logger->set_level(s.level);
  s.loggers.push_back(logger);
  return logger;
}

void set_level(spdlog::level::level_enum level) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.level = level;
  for (const auto& l : s.loggers) l->set_level(level);
}

void add_sink(const spdlog::sink_ptr& sink) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.sinks.push_back(sink);
  // A logger owns its copy of the sink list and spdlog walks it without this mutex, so no thread
  // may be logging meanwhile.
  for (const auto& l : s.loggers) l->sinks().push_back(sink);
}

void remove_sink(const spdlog::sink_ptr& sink) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::erase(s.sinks, sink);
  for (const auto& l : s.loggers) std::erase(l->sinks(), sink);
}

}  // namespace quillora::log
