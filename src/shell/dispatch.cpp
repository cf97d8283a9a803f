/*
 * Carries an invocation from the lock gate through the table lookup to a thread, and its reply
 * back to the responder. dispatch_command either answers a refusal on the calling thread or packs
 * the handler into a job. The job calls run_handler, which turns an exception into a text reply,
 * and answer delivers it. The stops object ties a running command to cancel_command through the
 * key the command set.
 */
#include "shell/dispatch.h"

#include <exception>
#include <fmt/format.h>

#include "core/error_text.h"
#include "core/log.h"

#include "shell/command_gate.h"
#include "shell/command_table.h"
#include "bridge/command_threads.h"

namespace quillora::shell {

using bridge::kDispatchLogTarget;

using bridge::AppState;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;
using bridge::CommandStops;
using bridge::Invocation;
using bridge::Reply;
using bridge::Responder;

// ---- dispatch --------------------------------------------------------------

namespace {

// A throwing responder is logged and goes no further. The refusals inside dispatch_command's try
// block depend on this: the exception would otherwise reach its catch, which would answer a second
// time.
void answer(const Responder& respond, Reply reply) noexcept {
  try {
    if (respond) respond(std::move(reply));
  } catch (const std::exception& e) {
    log::get(kDispatchLogTarget)->warn("responder failed: {}", e.what());
  } catch (...) {
    log::get(kDispatchLogTarget)->warn("responder failed");
  }
}

// The page gets the program's words for a missing object or a refused
// argument; the system's or the engine's own text goes to the log.
std::string failure_reply(std::string_view command, std::string text) {
  std::optional<std::string> shown = error_text::page_text(text);
  if (!shown) return text;
  log::get(kDispatchLogTarget)->info("{} failed: {}", command, text);
  return std::move(*shown);
}

Reply run_handler(AppState& app, CommandStops& stops, const CommandEntry& entry,
                  const Invocation& invocation) noexcept {
  try {
    // Registered before the handler starts; the guard below removes it on return and on throw
    // alike, so a finished run does not stay listed.
    const CommandStops::Run run = stops.begin();
    struct End {
      CommandStops& stops;
      std::uint64_t id;
      ~End() { stops.end(id); }
    } end{stops, run.id};
    CommandContext ctx{app, invocation.name, invocation.label, invocation.local_origin, run.token, &stops, run.id};
    return entry.handler(ctx, invocation.payload);
  } catch (const std::exception& e) {
    // Rewording and logging can themselves throw; the raw text then goes out, so the page still
    // gets a reply.
    try {
      return failure_reply(invocation.name, e.what());
    } catch (...) {
      return std::string(e.what());
    }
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
  const auto& table = app.commands ? app.commands : program_command_table();
  const CommandEntry* entry = table->find(invocation.name);
  if (!entry) {
    answer(respond, command_not_found_text(invocation.name));
    return;
  }
  // The responder is copied, not moved, because the refusals below still need it when the job is
  // not queued. The app and its stops are held by reference and must outlive the job.
  auto job = [&app, &stops = app.threads->stops, entry, invocation = std::move(invocation), respond]() {
    answer(respond, run_handler(app, stops, *entry, invocation));
  };
  try {
    if (entry->mode == CommandMode::Network) {
      // A full lane refuses at once; `job` (and its responder) is left unused.
      switch (app.threads->network.offer(std::move(job))) {
        case bridge::WorkerPool::Offer::Queued: return;
        case bridge::WorkerPool::Offer::Full: answer(respond, std::string(bridge::kNetworkBusy)); return;
        case bridge::WorkerPool::Offer::Stopped: answer(respond, std::string(kShuttingDownRefusal)); return;
      }
      return;
    }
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
  // An empty key is turned away before the search. True means a stop was requested, not that the
  // command has ended.
  return !key.empty() && app.threads && app.threads->stops.stop(key) > 0;
}

}  // namespace quillora::shell
