/*
 * Starts, replaces and stops the background sync watcher and sets its interval. Each start handler
 * only turns its arguments into a remote description and passes it to start, which checks the
 * folder, wraps the event sink and calls the watcher control. A missing required argument throws
 * before start is reached, so the active watcher is left as it was. Starting and stopping share
 * the SyncState that sync_state returns.
 */
#include "commands/sync_watch_commands.h"

#include "commands/sync_commands.h"
#include "core/error.h"
#include "bridge/command_args.h"
#include "sync/watcher.h"
#include "sync/watcher_control.h"

namespace quillora::commands {
namespace {

using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;
using bridge::optional_arg;
using bridge::required_arg;
namespace control = sync::watcher_control;
namespace watcher = sync::watcher;

std::string optional_text(const CommandContext& ctx, const Json& args, std::string_view key,
                          std::string_view fallback = "") {
  return optional_arg<std::string>(ctx, args, key).value_or(std::string(fallback));
}

// Gives a reference to shared state, not a copy; start and stop_file_watch both go through it so
// that they act on the same watcher.
control::SyncState& sync_state(const CommandContext& ctx) {
  return *bridge::injected_state(ctx, "state", ctx.app.sync_state);
}

// Replaces the active watcher; a refused folder leaves none either.
Json start(CommandContext& ctx, const std::string& local_path, watcher::WatchRemote remote) {
  control::SyncState& state = sync_state(ctx);
  const sync::RoundContext rc = sync_round_context(ctx.app);
  if (auto refused = notes_folder_refusal(rc, local_path)) {
    // The old watcher is stopped before the throw, so the command fails and also ends the watching
    // that was active.
    control::stop_active_watcher(state);
    throw Error(std::move(*refused));
  }
  // The thread keeps its own copy of the sink, not the AppState.
  watcher::EmitEvent emit = [events = ctx.app.events](std::string_view event, const Json& payload) {
    // An unset sink drops the event, so the watcher can run with nobody listening.
    if (events) events(event, payload, std::nullopt);
  };
  // The context goes along with the target, so the watcher has the database and policy without
  // reaching back to this command's ctx.
  auto started = control::start_watcher(state, control::WatchTarget{local_path, rc, std::move(emit)}, std::move(remote));
  if (!started) throw Error(std::move(started.error()));
  return nullptr;
}

Json start_file_watch(CommandContext& ctx, const Json& args) {
  const auto local_path = required_arg<std::string>(ctx, args, "localPath");
  const auto nas_path = required_arg<std::string>(ctx, args, "nasPath");
  // The same WebDAV remote as below, with an empty user name and password.
  return start(ctx, local_path, control::webdav_watch_remote(nas_path, "", ""));
}

Json start_file_watch_webdav(CommandContext& ctx, const Json& args) {
  const auto local_path = required_arg<std::string>(ctx, args, "localPath");
  const auto nas_path = required_arg<std::string>(ctx, args, "nasPath");
  const auto username = required_arg<std::string>(ctx, args, "username");
  const auto password = required_arg<std::string>(ctx, args, "password");
  return start(ctx, local_path, control::webdav_watch_remote(nas_path, username, password));
}

Json start_file_watch_onedrive(CommandContext& ctx, const Json& args) {
  const auto local_path = required_arg<std::string>(ctx, args, "localPath");
  // Not const, unlike local_path, because it is moved into the remote; a const string would be
  // copied instead.
  auto access_token = required_arg<std::string>(ctx, args, "accessToken");
  auto cloud = optional_text(ctx, args, "cloud", "global");
  auto root_mode = optional_text(ctx, args, "rootMode", "appFolder");
  return start(ctx, local_path,
               watcher::OneDriveRemote{std::move(access_token), std::move(cloud), std::move(root_mode)});
}

Json start_file_watch_baidu(CommandContext& ctx, const Json& args) {
  const auto local_path = required_arg<std::string>(ctx, args, "localPath");
  auto access_token = required_arg<std::string>(ctx, args, "accessToken");
  // Missing client details become empty texts rather than errors, matching baidu_round, so a watch
  // can start with an access token alone.
  auto client_id = optional_text(ctx, args, "clientId");
  auto client_secret = optional_text(ctx, args, "clientSecret");
  auto refresh_token = optional_text(ctx, args, "refreshToken");
  return start(ctx, local_path,
               watcher::BaiduRemote{std::move(access_token), std::move(client_id), std::move(client_secret),
                                    std::move(refresh_token)});
}

Json stop_file_watch(CommandContext& ctx, const Json&) {
  control::stop_active_watcher(sync_state(ctx));
  return nullptr;
}

Json set_sync_interval(CommandContext& ctx, const Json& args) {
  // A negative or non-integer value must fail in required_arg, as the type is unsigned. The
  // setting takes no SyncState, so it can be changed while no watcher is active.
  watcher::store_sync_interval(required_arg<std::uint64_t>(ctx, args, "seconds"));
  return nullptr;
}

}  // namespace

std::vector<CommandEntry> sync_watch_commands() {
  return {
      {"start_file_watch", CommandMode::Async, start_file_watch},
      {"start_file_watch_webdav", CommandMode::Async, start_file_watch_webdav},
      {"start_file_watch_onedrive", CommandMode::Async, start_file_watch_onedrive},
      {"start_file_watch_baidu", CommandMode::Async, start_file_watch_baidu},
      {"stop_file_watch", CommandMode::Async, stop_file_watch},
      {"set_sync_interval", CommandMode::Sync, set_sync_interval},
  };
}

}  // namespace quillora::commands
