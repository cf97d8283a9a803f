// Loggers named by module path ("quillora_lib::app_lock").
//
// Every logger writes to standard error and shares one level. The level is
// off unless the environment variable QUILLORA_LOG names one ("trace",
// "debug", "info", "warn", "error", "critical") or set_level is called (tests).
// Loggers are created once per name and are safe to use from any thread.
// Callers never pass secrets (passwords, tokens, keys) to a logger.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace quillora::log {

inline constexpr const char* kLevelVariable = "QUILLORA_LOG";

std::shared_ptr<spdlog::logger> get(std::string_view target);

// Changes the level of every logger, present and future.
void set_level(spdlog::level::level_enum level);

// Adds or removes a sink on every logger, present and future (tests capture
// log lines this way). Not for use while other threads are logging.
void add_sink(const spdlog::sink_ptr& sink);
void remove_sink(const spdlog::sink_ptr& sink);

}  // namespace quillora::log
