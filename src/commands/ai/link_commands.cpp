/*
 * Connects the page's link calls to the ai::links functions: a handler decodes its arguments,
 * takes the policy and, where needed, the notes root from it, and calls one function. Short
 * database work runs through with_writer, which holds the writer's mutex for the whole callback.
 * Step, preview and apply receive the shared LinkState and are called without that lock, and undo
 * takes it inside a local operation. The library is identified by the policy's root, not by the
 * page; only job creation compares the two.
 */
#include "commands/ai/link_commands.h"

#include <mutex>

#include "access/path_policy.h"
#include "ai/ai_endpoint.h"
#include "ai/links/apply.h"
#include "ai/links/dashboard.h"
#include "ai/links/ignore.h"
#include "ai/links/job_control.h"
#include "ai/links/job_create.h"
#include "ai/links/job_step.h"
#include "ai/links/link_state.h"
#include "ai/links/options.h"
#include "ai/links/preview.h"
#include "ai/links/undo.h"
#include "db/database.h"
#include "bridge/command_args.h"
#include "sync/local_operation.h"

namespace quillora::commands::ai_commands::links {

using ai::links::LinkOptions;
using ai::links::LinkState;
using ai::links::PreviewArgs;
using ai::links::StepArgs;
using ai::links::control_link_job;
using ai::links::create_link_job;
using ai::links::ignore_link_suggestion;
using ai::links::job_reply;
using ai::links::kLibrarySwitched;
using ai::links::link_dashboard;
using ai::links::normalize_link_options;
using ai::links::options_from_json;
using ai::links::run_link_apply;
using ai::links::run_link_preview;
using ai::links::run_link_step;
using ai::links::store_link_options;
using ai::links::undo_link_batch;
using ai::links::unignore_link_pair;

namespace {

namespace fs = std::filesystem;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

// The caller shares ownership, so `*policy` stays valid for as long as the handler keeps the
// pointer in a local. Where only the root is wanted, the temporary is enough because notes_root()
// is stored in a path of its own.
std::shared_ptr<path_policy::PathPolicy> policy_of(const CommandContext& ctx) {
  auto policy = ctx.app.policy.load();
  if (!policy) throw Error(std::string(path_policy::kNoTrustedRoot));
  return policy;
}

db::DbState& db_of(const CommandContext& ctx) {
  return *bridge::injected_state(ctx, "dbState", ctx.app.db);
}

LinkState& state_of(const CommandContext& ctx) {
  return *bridge::injected_state(ctx, "linkState", ctx.app.link_state);
}

// Returns a reference, so the fallback has to be static; an ordinary local would be gone before
// the caller used it.
const ai::AiSettings& ai_settings(const CommandContext& ctx) {
  static const ai::AiSettings defaults;
  return ctx.app.ai_settings ? *ctx.app.ai_settings : defaults;
}

// Runs f with the writer connection locked.
template <class F>
auto with_writer(const CommandContext& ctx, F&& f) {
  // The lock is held until f returns, so f must not call with_writer again and should not wait on
  // the network. The plain `auto` return type hands the result back by value, so no reference into
  // the connection leaves through it.
  db::DbState& db = db_of(ctx);
  std::lock_guard lock(db.writer->mutex);
  return f(*db.writer->connection);
}

Json save_options_handler(CommandContext& ctx, const Json& args) {
  const Json value = bridge::required_arg<Json>(ctx, args, "value");
  LinkOptions options;
  // JSON of the right outer type can still hold bad fields. Such a ParseError is rethrown as an
  // argument error naming "value", so the page sees the same kind of failure as for an argument
  // that does not decode.
  try {
    options = options_from_json(value);
  } catch (const json::ParseError& e) {
    throw bridge::ArgumentError(bridge::invalid_args_text(ctx.name, "value", e.what()));
  }
  const auto policy = policy_of(ctx);
  const fs::path root = policy->notes_root();
  // Done before the lock is taken. The normalized options are both stored and returned, so the
  // page gets back what was saved, which may differ from what it sent.
  options = normalize_link_options(*policy, root, std::move(options));
  with_writer(ctx, [&](db::Connection& conn) {
    store_link_options(conn, root, options);
    return 0;
  });
  return Json(options);
}

Json control_handler(CommandContext& ctx, const Json& args) {
  const auto job_id = bridge::required_arg<std::string>(ctx, args, "jobId");
  const auto action = bridge::required_arg<std::string>(ctx, args, "action");
  const auto extra = bridge::required_arg<std::uint64_t>(ctx, args, "extraRequests");
  const fs::path root = policy_of(ctx)->notes_root();
  // with_writer has returned, and released the mutex, before job_reply builds the JSON. Root, job
  // and action go in together under one lock, so the call is not interleaved with another user of
  // the writer.
  return job_reply(with_writer(ctx, [&](db::Connection& conn) { return control_link_job(conn, root, job_id, action, extra); }));
}

Json ignore_handler(CommandContext& ctx, const Json& args) {
  const auto job_id = bridge::required_arg<std::string>(ctx, args, "jobId");
  const auto suggestion_id = bridge::required_arg<std::string>(ctx, args, "suggestionId");
  const fs::path root = policy_of(ctx)->notes_root();
  // The returned 0 is a dummy and is dropped; the command's own result is JSON null, and failure
  // shows only as an exception.
  with_writer(ctx, [&](db::Connection& conn) {
    ignore_link_suggestion(conn, root, job_id, suggestion_id);
    return 0;
  });
  return nullptr;
}

Json unignore_handler(CommandContext& ctx, const Json& args) {
  const auto source_key = bridge::required_arg<std::string>(ctx, args, "sourceKey");
  const auto target_key = bridge::required_arg<std::string>(ctx, args, "targetKey");
  const fs::path root = policy_of(ctx)->notes_root();
  with_writer(ctx, [&](db::Connection& conn) {
    unignore_link_pair(conn, root, source_key, target_key);
    return 0;
  });
  return nullptr;
}

// Takes no arguments. The whole dashboard is built under the writer lock, so its figures are not
// mixed with writes made through that connection meanwhile.
Json dashboard_handler(CommandContext& ctx, const Json&) {
  const fs::path root = policy_of(ctx)->notes_root();
  return with_writer(ctx, [&](db::Connection& conn) { return link_dashboard(conn, root); });
}

Json create_job_handler(CommandContext& ctx, const Json& args) {
  const auto scope = bridge::optional_arg<std::string>(ctx, args, "scopePath");
  const auto automatic = bridge::required_arg<bool>(ctx, args, "automatic");
  const auto expected = bridge::required_arg<std::string>(ctx, args, "expectedRoot");
  const auto model = bridge::optional_arg<std::string>(ctx, args, "model");
  const auto base_url = bridge::optional_arg<std::string>(ctx, args, "baseUrl");
  std::error_code ec;
  // The error_code form does not throw: a root that no longer exists sets `ec`, which is treated
  // below as a switched library. Canonical form removes symbolic links and dots, so "/x/../notes"
  // and "/notes" count as the same root when "/x" is a plain folder.
  const fs::path expected_root = fs::canonical(fs::path(expected), ec);
  const auto policy = policy_of(ctx);
  const fs::path root = policy->notes_root();
  // Stops a page that still shows the previous library from creating a job in the new one. `ec` is
  // tested first, as expected_root means nothing after a failure.
  if (ec || !path_policy::same_path(expected_root, root)) throw Error(std::string(kLibrarySwitched));
  const auto job = with_writer(ctx, [&](db::Connection& conn) {
    return create_link_job(conn, *policy, scope, automatic, model, base_url);
  });
  // An empty result is no error: the page gets null when no job was returned.
  return job ? job_reply(*job) : Json(nullptr);
}

Json step_handler(CommandContext& ctx, const Json& args) {
  StepArgs a;
  a.job_id = bridge::required_arg<std::string>(ctx, args, "jobId");
  a.api_key = bridge::optional_arg<std::string>(ctx, args, "apiKey");
  a.model = bridge::optional_arg<std::string>(ctx, args, "model");
  a.base_url = bridge::optional_arg<std::string>(ctx, args, "baseUrl");
  const auto policy = policy_of(ctx);
  // Receives the database state and not a locked connection, because a step can wait on the AI
  // service and holding the writer here would block the other commands that need it.
  return job_reply(run_link_step(state_of(ctx), db_of(ctx), *policy, ai_settings(ctx), a, ctx.stop));
}

Json preview_handler(CommandContext& ctx, const Json& args) {
  PreviewArgs a;
  a.scope_path = bridge::optional_arg<std::string>(ctx, args, "scopePath");
  a.offset = bridge::optional_arg<std::uint64_t>(ctx, args, "offset");
  a.api_key = bridge::optional_arg<std::string>(ctx, args, "apiKey");
  a.model = bridge::optional_arg<std::string>(ctx, args, "model");
  a.base_url = bridge::optional_arg<std::string>(ctx, args, "baseUrl");
  const auto policy = policy_of(ctx);
  // No database state is asked for, so a preview does not depend on one being injected.
  return run_link_preview(state_of(ctx), *policy, ai_settings(ctx), a, ctx.stop);
}

Json apply_handler(CommandContext& ctx, const Json& args) {
  const auto plan_id = bridge::required_arg<std::string>(ctx, args, "planId");
  const auto ids = bridge::required_arg<std::vector<std::string>>(ctx, args, "suggestionIds");
  const auto policy = policy_of(ctx);
  // No lock is taken here; run_link_apply gets the whole database state along with the LinkState
  // and the plan's id.
  return Json(run_link_apply(state_of(ctx), db_of(ctx), *policy, plan_id, ids));
}

Json undo_handler(CommandContext& ctx, const Json& args) {
  const auto undo_id = bridge::required_arg<std::string>(ctx, args, "undoId");
  const auto policy = policy_of(ctx);
  db::DbState& db = db_of(ctx);
  // The mutex is taken inside the callback, so the order is local operation first, writer second.
  // Wrapping this call in with_writer would reverse that order and hold the writer while the
  // operation is being entered.
  return Json(sync::local_operation::run_local_operation([&] {
    std::lock_guard lock(db.writer->mutex);
    return undo_link_batch(*db.writer->connection, *policy, undo_id);
  }));
}

}  // namespace

// The Sync entries do only policy lookups and work under the writer lock. Step and preview are on
// the Network lane, since they are the two that take AI settings and the stop signal.
std::vector<CommandEntry> links_commands() {
  return {
      {"ai_link_save_options", CommandMode::Sync, save_options_handler},
      {"ai_link_control", CommandMode::Sync, control_handler},
      {"ai_link_ignore", CommandMode::Sync, ignore_handler},
      {"ai_link_unignore", CommandMode::Sync, unignore_handler},
      {"ai_link_dashboard", CommandMode::Sync, dashboard_handler},
      {"ai_link_create_job", CommandMode::Async, create_job_handler},
      {"ai_link_step", CommandMode::Network, step_handler},
      {"ai_preview_links", CommandMode::Network, preview_handler},
      {"ai_apply_links", CommandMode::Async, apply_handler},
      {"ai_undo_links", CommandMode::Async, undo_handler},
  };
}

}  // namespace quillora::commands::ai_commands::links
