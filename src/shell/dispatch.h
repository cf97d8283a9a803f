// dispatch_command: the one entry through which every page invocation reaches
// a command.
//
// In order: the application-lock gate (refused: answered with its text), the
// table lookup (unknown: answered "Command {name} not found"), then the
// handler: Sync commands are queued, in arrival order, on the one serial
// command thread; Async ones run on the worker pool, any number at once;
// Network ones on the network lane, answered bridge::kNetworkBusy when all
// its threads are taken. The
// responder is called exactly once for every invocation: with the result,
// with the handler's exception text when it throws (anything thrown is
// caught; nothing ends the process), or with a refusal. dispatch_command
// itself never blocks on a command and never throws.
//
// The threads belong to the AppState (started with it) and stop when it is
// destroyed, after running what is already queued. Every run gets a stop
// token (CommandContext::stop): shutting down stops the tokens of the running
// commands first, and of those still queued, so shutdown never waits on a
// stalled request. Once shutdown has begun, an invocation that can no longer
// be queued is answered kShuttingDownRefusal, and run_in_background drops
// (and logs) a job the pool no longer takes.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "bridge/app_state.h"
#include "bridge/command.h"

namespace quillora::shell {

void dispatch_command(bridge::AppState& app, bridge::Invocation invocation, bridge::Responder respond);

inline constexpr std::string_view kShuttingDownRefusal = "the application is shutting down";

// Lets the page cancel this run: cancel_command(key) stops its token. A key
// names what a cancel command names (a request id); several runs may share one.
void set_cancel_key(const bridge::CommandContext& ctx, std::string key);
// Stops the token of every running command under the key; false when none is.
bool cancel_command(bridge::AppState& app, std::string_view key);

// The not-found text for a name, exactly as sent.
std::string command_not_found_text(std::string_view name);

}  // namespace quillora::shell
