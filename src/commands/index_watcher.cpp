#include "commands/index_watcher.h"

#include "access/path_policy.h"
#include "commands/db_commands_index.h"
#include "db/database.h"
#include "index/index_watcher.h"
#include "shell/command_args.h"

namespace quillora::commands {
namespace {

using shell::CommandContext;

Json start_index_watcher_handler(CommandContext& ctx, const Json& args) {
  const auto dir_path = shell::required_arg<std::string>(ctx, args, "dirPath");
  auto db = shell::injected_state(ctx, "db", ctx.app.db);
  auto watchers = shell::injected_state(ctx, "state", ctx.app.index_watcher);
  (void)library_root_text(ctx, dir_path, index::kWatchNotCurrentLibrary);
  const auto root = ctx.app.policy.load()->ensure_in_root(dir_path);
  shell::AppState* app = &ctx.app;
  index::start_watching(*watchers, root, db,
                        [app] { app->emit(index::kLibraryChangedEvent, Json(nullptr)); });
  return nullptr;
}

}  // namespace

std::vector<shell::CommandEntry> index_watcher_commands() {
  return {{"start_index_watcher", shell::CommandMode::Sync, start_index_watcher_handler}};
}

}  // namespace quillora::commands
