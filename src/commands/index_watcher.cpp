#include "commands/index_watcher.h"

#include "access/path_policy.h"
#include "commands/db_commands_index.h"
#include "db/database.h"
#include "index/index_watcher.h"
#include "bridge/command_args.h"

namespace quillora::commands {
namespace {

using bridge::CommandContext;

// The changed paths of a batch, so the page refreshes only those rows; a
// batch of more than kMaxChangedPaths is sent as null: anything may have changed.
constexpr std::size_t kMaxChangedPaths = 256;
Json library_changed_payload(const std::vector<std::string>& paths) {
  if (paths.size() > kMaxChangedPaths) return Json(nullptr);
  return Json{{"paths", paths}};
}

Json start_index_watcher_handler(CommandContext& ctx, const Json& args) {
  const auto dir_path = bridge::required_arg<std::string>(ctx, args, "dirPath");
  auto db = bridge::injected_state(ctx, "db", ctx.app.db);
  auto watchers = bridge::injected_state(ctx, "state", ctx.app.index_watcher);
  (void)library_root_text(ctx, dir_path, index::kWatchNotCurrentLibrary);
  const auto root = ctx.app.policy.load()->ensure_in_root(dir_path);
  bridge::AppState* app = &ctx.app;
  index::start_watching(*watchers, root, db, [app](const std::vector<std::string>& paths) {
    app->emit(index::kLibraryChangedEvent, library_changed_payload(paths));
  });
  return nullptr;
}

}  // namespace

std::vector<bridge::CommandEntry> index_watcher_commands() {
  return {{"start_index_watcher", bridge::CommandMode::Sync, start_index_watcher_handler}};
}

}  // namespace quillora::commands
