/*
 * Starts, stops and reports on the local API server for the page's commands. Start and rotation
 * follow one order: take the state's mutex, check the application lock and the folder, and only
 * then touch the token or the server. Both therefore refuse before anything has changed, and both
 * replace a server by stopping the old one first.
 */
#include "shell/local_api_control.h"

#include <filesystem>

#include "access/path_policy.h"
#include "handover/pending_actions.h"
#include "core/error.h"
#include "core/text.h"
#include "lock/app_lock.h"
#include "lock/secret.h"
#include "bridge/command_args.h"

namespace quillora::shell {

using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;
using bridge::injected_state;
using bridge::required_arg;
using local_api::LocalApiState;
namespace {

namespace fs = std::filesystem;

LocalApiState& state_of(CommandContext& ctx) {
  return *injected_state(ctx, "state", ctx.app.local_api);
}

void refuse_when_locked(const CommandContext& ctx) {
  const auto lock = ctx.app.app_lock.load();
  if (lock && lock->locked.load()) throw Error(std::string(app_lock::kLockedMessage));
}

// The folder must be the trusted notes root itself.
void require_notes_root(const CommandContext& ctx, const std::string& folder) {
  const auto policy = ctx.app.policy.load();
  if (!policy) throw Error(std::string(path_policy::kNoTrustedRoot));
  const fs::path root = policy->notes_root();
  std::error_code ec;
  // Resolving needs the folder to exist, so a missing one gets the same refusal as one outside the
  // root.
  const fs::path given = fs::canonical(fs::path(folder), ec);
  if (ec) throw Error(std::string(path_policy::kOutsideRoot));
  const fs::path trusted = fs::canonical(root, ec);
  if (ec || !path_policy::same_path(given, trusted)) throw Error(std::string(path_policy::kOutsideRoot));
}

// For callers that already hold the state's mutex; local_api_status takes it itself, so
// start_local_api cannot use that.
Json status_json(const LocalApiState& state, bool ready) {
  return Json(LocalApiStatus{ready, state.port});
}

Json get_local_api_status(CommandContext& ctx, const Json&) {
  return Json(local_api_status(state_of(ctx)));
}

Json start_local_api(CommandContext& ctx, const Json& args) {
  const auto notes_dir = required_arg<std::string>(ctx, args, "notesDir");
  auto& state = state_of(ctx);
  const std::string folder = text::trim_white_space(notes_dir);
  if (folder.empty()) throw Error(std::string(kNotesDirEmpty));
  std::lock_guard guard(state.mutex);
  // Checked after the mutex is taken, so a lock that falls while this command waits is still seen.
  refuse_when_locked(ctx);
  require_notes_root(ctx, folder);
  // Compares text, not resolved paths: the same folder spelled with a trailing slash causes a
  // restart.
  if (state.server && state.server->running() && state.server->notes_dir() == folder) return status_json(state, true);
  // The old server stops first because its successor is given the same port. If a later step
  // throws, state.server is already empty and the status reads not ready.
  if (auto old = std::move(state.server)) old->stop();
  const std::string token = secret::local_api_token();
  state.server = local_api::start_local_api_server(folder, token, state.port);
  return status_json(state, true);
}

Json stop_local_api(CommandContext& ctx, const Json&) {
  stop_local_api_server(state_of(ctx));
  return nullptr;
}

Json get_local_api_pairing_token(CommandContext&, const Json&) { return secret::local_api_token(); }

// With no server, only the token changes. With a server and a blank notesDir, the server is
// stopped and stays down; with a folder, it is restarted there under the new token.
Json rotate_local_api_pairing_token(CommandContext& ctx, const Json& args) {
  const auto notes_dir = required_arg<std::string>(ctx, args, "notesDir");
  auto& state = state_of(ctx);
  const std::string folder = text::trim_white_space(notes_dir);
  std::lock_guard guard(state.mutex);
  refuse_when_locked(ctx);
  // Checked before the token changes, so a refusal leaves everything as it was.
  if (state.server && !folder.empty()) require_notes_root(ctx, folder);
  // If this throws, the server keeps running, since it is moved out only afterwards.
  const std::string token = secret::rotate_local_api_token();
  auto old = std::move(state.server);
  if (!old) return token;
  old->stop();
  if (folder.empty()) return token;
  state.server = local_api::start_local_api_server(folder, token, state.port);
  return token;
}

}  // namespace

void to_json(Json& json, const LocalApiStatus& status) {
  json = Json::object();
  json["ready"] = status.ready;
  json["port"] = status.port;
}

// Waits while a start or rotation holds the mutex, so it does not report a half-finished swap.
LocalApiStatus local_api_status(LocalApiState& state) {
  std::lock_guard guard(state.mutex);
  return LocalApiStatus{state.server && state.server->running(), state.port};
}

std::vector<CommandEntry> local_api_commands() {
  return {
      {"get_local_api_status", CommandMode::Sync, get_local_api_status},
      {"start_local_api", CommandMode::Sync, start_local_api},
      {"stop_local_api", CommandMode::Sync, stop_local_api},
      {"get_local_api_pairing_token", CommandMode::Sync, get_local_api_pairing_token},
      {"rotate_local_api_pairing_token", CommandMode::Sync, rotate_local_api_pairing_token},
      {"consume_cli_actions", CommandMode::Sync, [](CommandContext&, const Json&) { return handover::consume_cli_actions(); }},
  };
}

}  // namespace quillora::shell
