// Helpers for driving the command bridge in-process: an AppState on a temp
// folder, and invoke() that dispatches one invocation and waits for its
// answer, failing the test when none comes or when a second one arrives.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/json.h"
#include "bridge/app_state.h"
#include "bridge/command.h"
#include "support/thrown_text.h"

namespace quillora::testing {

// Locks or unlocks the gate without an AppLock: publishes a flag the test owns.
struct GateFlag {
  std::atomic<bool> locked{false};
  void install(bridge::AppState& app) { app.app_locked_flag.store(&locked); }
};

// The time-out only ends a hung command: under a loaded machine a sanitised
// import of tens of megabytes takes tens of seconds.
bridge::Reply invoke(bridge::AppState& app, std::string name, Json payload = Json::object(),
                    std::string label = "main",
                    std::chrono::milliseconds timeout = std::chrono::seconds(120));

// The error text of a reply, or "<ok: value>" when it succeeded.
std::string error_of(const bridge::Reply& reply);
// The success value; fails the test (and returns null) on an error reply.
Json value_of(const bridge::Reply& reply);

}  // namespace quillora::testing
