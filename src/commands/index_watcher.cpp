#include "commands/index_watcher.h"

#include "access/path_policy.h"
#include "commands/db_commands_index.h"
#include "db/database.h"
#include "index/index_watcher.h"
#include "bridge/command_args.h"

namespace quillora::commands {
namespace {

using bridge::CommandContext;

Json start_index_watcher_handler(CommandContext& ctx, const Json& args) {
  const auto dir_path = bridge::required_arg<std::string>(ctx, args, "dirPath");
  auto db = bridge::injected_state(ctx, "db", ctx.app.db);
  auto watchers = bridge::injected_state(ctx, "state", ctx.app.index_watcher);
  (void)library_root_text(ctx, dir_path, index::kWatchNotCurrentLibrary);
  const auto root = ctx.app.policy.load()->ensure_in_root(dir_path);
  bridge::AppState* app = &ctx.app;
  index::start_watching(*watchers, root, db,
                        [app] { app->emit(index::kLibraryChangedEvent, Json(nullptr)); });
  return nullptr;
}

}  // namespace

std::vector<bridge::CommandEntry> index_watcher_commands() {
  return {{"start_index_watcher", bridge::CommandMode::Sync, start_index_watcher_handler}};
}

}  // namespace quillora::commands
