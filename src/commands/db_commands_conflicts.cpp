// Sync conflict commands over sync/conflicts: decode, lock the writer for the
// whole call, encode. None takes the local operation lock.
#include <mutex>

#include "access/path_policy.h"
#include "commands/db_commands.h"
#include "commands/db_commands_frame.h"
#include "sync/conflicts.h"

namespace quillora::commands {
namespace {

using db_frame::db_of;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

// Unlike the frame's with_writer, this neither translates database failures nor adds a prefix, so
// what the conflict code throws goes on unchanged. The result is returned by value, complete
// before the lock is released.
template <class Body>
auto on_writer(CommandContext& ctx, Body&& body) {
  auto& cell = *db_of(ctx).writer;
  std::lock_guard lock(cell.mutex);
  return body(*cell.connection);
}

Json list_sync_conflicts_handler(CommandContext& ctx, const Json& args) {
  // Without a targetId the query receives an empty optional, not an empty string.
  const auto target = bridge::optional_arg<std::string>(ctx, args, "targetId");
  return Json(on_writer(ctx, [&](db::Connection& c) { return sync::conflicts::list_pending(c, target); }));
}

Json resolve_sync_conflict_handler(CommandContext& ctx, const Json& args) {
  const auto id = bridge::required_arg<std::int64_t>(ctx, args, "conflictId");
  const auto resolution = bridge::required_arg<std::string>(ctx, args, "resolution");
  const auto notes_dir = bridge::optional_arg<std::string>(ctx, args, "notesDir");
  return Json(on_writer(ctx, [&](db::Connection& c) {
    // The resolution text is passed on as sent; its meaning is settled in sync::conflicts.
    return sync::conflicts::resolve(c, ctx.app.data_dir, id, resolution, notes_dir);
  }));
}

Json restore_discarded_sync_conflict_handler(CommandContext& ctx, const Json& args) {
  const auto id = bridge::required_arg<std::int64_t>(ctx, args, "conflictId");
  const auto notes_dir = bridge::required_arg<std::string>(ctx, args, "notesDir");
  auto& state = db_of(ctx);
  const auto policy = bridge::injected_state(ctx, "policy", ctx.app.policy.load());
  // Runs before the lock, so a folder outside the root is refused without waiting for the writer.
  // The call matters for its throw; the original text is what goes on to restore_discarded, with
  // the same policy object.
  policy->ensure_in_root(notes_dir);
  auto& cell = *state.writer;
  std::lock_guard lock(cell.mutex);
  return Json(sync::conflicts::restore_discarded(*cell.connection, *policy, id, notes_dir));
}

}  // namespace

// These three work on the writer connection, and all run as Sync.
std::vector<CommandEntry> db_conflict_commands() {
  return {
      {"list_sync_conflicts", CommandMode::Sync, list_sync_conflicts_handler},
      {"resolve_sync_conflict", CommandMode::Sync, resolve_sync_conflict_handler},
      {"restore_discarded_sync_conflict", CommandMode::Sync, restore_discarded_sync_conflict_handler},
  };
}

}  // namespace quillora::commands
