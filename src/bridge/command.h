// The command contract: the record of one invocation, its answer, what a
// handler gets, and the table of named commands the page may invoke.
//
// Each command group module provides `std::vector<CommandEntry>
// <group>_commands()`; the shell's program_command_table() joins the groups
// into one table. Names are snake_case ASCII of 7 to 34 bytes and unique; a table with
// a duplicate or an out-of-range name is refused when it is built (a
// programming error). A name without a handler is simply not in the table and
// is answered "Command {name} not found".
//
// A handler runs on a command thread (never the GTK main thread): Sync
// commands one at a time and in order on the serial command thread, Async
// ones on the worker pool, Network ones (those that wait on a remote service)
// on the network lane, a pool of its own with its own bound, so they never
// take the threads local work needs. It decodes its own arguments (command_args.h), in
// declaration order, before its body does anything, returns the JSON result
// (null for nothing) or throws; the text of the exception is the answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/app_state.h"
#include "core/json.h"

namespace quillora::bridge {

class CommandStops;

enum class CommandMode { Sync, Async, Network };

// One call of a named command by a page. label: the calling web view ("main"
// for the main window). local_origin: the page came from the program's own
// embedded assets.
struct Invocation {
  std::string name;
  Json payload;  // an object normally; a binary value stands for a raw byte payload
  std::string label;
  bool local_origin = true;
};

// The answer: the success value, or the error text (sent as a JSON string).
using Reply = std::variant<Json, std::string>;

// Called exactly once per invocation, from any thread (a command thread, or
// the caller's own thread for refusals and unknown names, possibly before
// dispatch_command returns). The transport marshals it to its own thread.
using Responder = std::function<void(Reply)>;

// What a handler gets besides its payload.
struct CommandContext {
  AppState& app;
  std::string_view name;   // the command name
  std::string_view label;  // the calling web view
  bool local_origin = true;
  // Stopped when the AppState shuts down or the page cancels this run
  // (cancel_command); pass it on to every wait (http::Request::cancel).
  std::stop_token stop{};
  // The dispatcher's record of this run (set_cancel_key); none outside it.
  CommandStops* stops = nullptr;
  std::uint64_t run_id = 0;

  void emit(std::string_view event, const Json& payload,
            std::optional<std::string> only_label = std::nullopt) const {
    app.emit(event, payload, std::move(only_label));
  }
};

// Runs a background job on the worker pool (start-up tasks, blocking work of
// a command). The token is stopped when the AppState shuts down; a job posted
// after the pool stopped taking work never runs (command_threads.cpp).
void run_in_background(AppState& app, std::function<void(std::stop_token)> job);

using CommandHandler = std::function<Json(CommandContext&, const Json& args)>;

struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  CommandHandler handler;
};

inline constexpr std::size_t kMinCommandName = 7;
inline constexpr std::size_t kMaxCommandName = 34;

class CommandTable {
 public:
  explicit CommandTable(std::vector<CommandEntry> entries);

  // Length first, then an exact byte comparison: case-sensitive, no trimming.
  const CommandEntry* find(std::string_view name) const;
  const std::vector<CommandEntry>& entries() const { return entries_; }

 private:
  std::vector<CommandEntry> entries_;
  std::array<std::vector<std::size_t>, kMaxCommandName + 1> by_length_;
};

}  // namespace quillora::bridge
