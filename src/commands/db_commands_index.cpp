/*
 * Binds the library index commands to the index module: handlers decode arguments, fetch shared
 * state from the command context and turn results into JSON. A scan runs in one of two ways, and
 * both write through the same writer cell. The foreground scan blocks its handler until the counts
 * are known. The background job reports through progress events, and the status and cancel
 * commands reach it through the shared IndexTaskState. Before a scan starts, library_root_text
 * must have accepted its folder as the current notes root.
 */
#include "commands/db_commands_index.h"

#include <future>

#include "access/path_policy.h"
#include "commands/db_commands_frame.h"
#include "core/error.h"
#include "core/path_text.h"
#include "db/database.h"
#include "index/knowledge_status.h"
#include "index/library_index_job.h"
#include "index/library_scan.h"
#include "bridge/command_args.h"

namespace quillora::commands {
namespace {

using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;
using db_frame::ordered;

std::shared_ptr<db::DbState> db_of(const CommandContext& ctx) {
  return bridge::injected_state(ctx, "db", ctx.app.db);
}

std::shared_ptr<index::IndexTaskState> tasks_of(const CommandContext& ctx) {
  return bridge::injected_state(ctx, "state", ctx.app.index_tasks);
}

// The foreground scan on this worker thread, never cancelled.
index::ScanOutcome foreground_scan(const CommandContext& ctx, const std::string& dir_path) {
  // Resolved outside the try, so no exception from the path check can pick up the job-failed
  // prefix.
  const std::string root_text = library_root_text(ctx, dir_path, index::kNotCurrentLibrary);
  auto db = db_of(ctx);
  const std::atomic<bool> never{false};
  try {
    return index::scan_library_index(root_text, db->writer, "", never, {});
  } catch (const Error&) {
    // An Error already carries text meant for the caller and passes unchanged; only other
    // exceptions get the prefix. This handler has to stay ahead of the std::exception one.
    throw;
  } catch (const std::exception& e) {
    throw Error(std::string(index::kJobFailedPrefix) + e.what());
  }
}

Json scan_and_index_handler(CommandContext& ctx, const Json& args) {
  const auto dir_path = bridge::required_arg<std::string>(ctx, args, "dirPath");
  const auto outcome = foreground_scan(ctx, dir_path);
  OrderedJson j{{"indexed_count", outcome.indexed}, {"total_files", outcome.total}};
  return Json(j);
}

Json start_scan_and_index_handler(CommandContext& ctx, const Json& args) {
  const auto dir_path = bridge::required_arg<std::string>(ctx, args, "dirPath");
  auto db = db_of(ctx);
  auto tasks = tasks_of(ctx);
  const std::string root_text = library_root_text(ctx, dir_path, index::kNotCurrentLibrary);
  // The callbacks capture the application state and not ctx, because the background job can still
  // be running after this handler has returned.
  bridge::AppState* app = &ctx.app;
  auto emit = [app](const index::IndexProgress& p) {
    app->emit(index::kIndexProgressEvent, ordered(p));
  };
  auto spawn = [app](std::function<void(std::stop_token)> job) {
    bridge::run_in_background(*app, std::move(job));
  };
  return ordered(index::start_index_job(tasks, root_text, db->writer, emit, spawn));
}

Json cancel_scan_and_index_handler(CommandContext& ctx, const Json& args) {
  const auto job_id = bridge::optional_arg<std::string>(ctx, args, "jobId");
  return index::cancel_index_job(*tasks_of(ctx), job_id);
}

Json get_scan_index_status_handler(CommandContext& ctx, const Json&) {
  auto status = index::index_job_status(*tasks_of(ctx));
  // Without a job status the caller gets JSON null, not an error.
  return status ? ordered(*status) : Json(nullptr);
}

Json get_knowledge_index_status_handler(CommandContext& ctx, const Json& args) {
  auto dir_path = bridge::optional_arg<std::string>(ctx, args, "dirPath");
  // A folder from the front end is counted only when it is the trusted notes root.
  if (dir_path) dir_path = library_root_text(ctx, *dir_path, index::kNotCurrentLibrary);
  auto db = db_of(ctx);
  // Held until the summary is built, since the connection is shared with the scans and may be
  // replaced under this same mutex.
  std::lock_guard lock(db->writer->mutex);
  return ordered(index::compute_knowledge_index_status(*db->writer->connection, dir_path));
}

Json rebuild_knowledge_index_handler(CommandContext& ctx, const Json& args) {
  const auto dir_path = bridge::required_arg<std::string>(ctx, args, "dirPath");
  (void)foreground_scan(ctx, dir_path);
  // The lock is taken only now because foreground_scan works on the same writer cell. A scan that
  // throws ends the command before any summary is computed.
  auto db = db_of(ctx);
  std::lock_guard lock(db->writer->mutex);
  return ordered(index::compute_knowledge_index_status(*db->writer->connection, dir_path));
}

}  // namespace

// Two checks in a row: ensure_in_root resolves the path and refuses with its own error, then the
// result must equal the root itself. With the root at /notes, /notes/work lies inside it but still
// gets the refusal text.
std::string library_root_text(const CommandContext& ctx, const std::string& dir_path,
                              std::string_view refusal) {
  auto policy = bridge::injected_state(ctx, "policy", ctx.app.policy.load());
  const auto resolved = policy->ensure_in_root(dir_path);
  const auto root = policy->notes_root();
  if (!path_policy::same_path(resolved, root)) throw Error(std::string(refusal));
  return path_text::path_to_text(resolved);
}

std::vector<CommandEntry> db_index_commands() {
  // The three commands that run or start a scan are Async; cancelling and the two status queries
  // are Sync.
  return {
      {"scan_and_index", CommandMode::Async, scan_and_index_handler},
      {"start_scan_and_index", CommandMode::Async, start_scan_and_index_handler},
      {"cancel_scan_and_index", CommandMode::Sync, cancel_scan_and_index_handler},
      {"get_scan_index_status", CommandMode::Sync, get_scan_index_status_handler},
      {"get_knowledge_index_status", CommandMode::Sync, get_knowledge_index_status_handler},
      {"rebuild_knowledge_index", CommandMode::Async, rebuild_knowledge_index_handler},
  };
}

}  // namespace quillora::commands
