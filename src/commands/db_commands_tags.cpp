// The tag mutation commands: catalogue changes, note tag assignment, bulk
// assignment and merging (library/tag_store). Each runs under the local
// operation guard (the generation advanced, so a running sync round yields),
// re-checks that the notes library is still the one the command started for
// and locks the writer.
#include "commands/db_commands.h"

#include <algorithm>
#include <mutex>

#include "access/path_policy.h"
#include "commands/db_commands_frame.h"
#include "db/note_rows.h"
#include "db/tags.h"
#include "library/note_repository_atomic.h"
#include "library/tag_store.h"
#include "sync/local_operation.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using db_frame::db_of;
using note_repository::RepositoryError;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

// Replaces the general library-switched text for the reconcile command alone.
constexpr std::string_view kReconcileSwitched = "笔记库已切换，请重新核对标签";

// Runs core(connection, root) under the local operation guard and the writer.
template <class Core>
auto run_tag_mutation(CommandContext& ctx, Core&& core) {
  auto policy = bridge::injected_state(ctx, "policy", ctx.app.policy.load());
  auto& state = db_of(ctx);
  // The root is read before waiting for the guard and compared again inside it. If the library is
  // switched during the wait, ensure_same_library throws and core never writes one library's
  // change into another.
  const fs::path root = policy->notes_root();
  return sync::local_operation::run_local_operation([&] {
    sync::local_operation::ensure_same_library(*policy, root);
    auto cell = state.writer;
    std::lock_guard lock(cell->mutex);
    // The connection is reached only under the lock, because a database rebuild swaps
    // cell->connection under this same mutex. Whatever core returns is passed on, and a core
    // returning void works too.
    return core(*cell->connection, root);
  });
}

std::int64_t int_arg(CommandContext& ctx, const Json& args, std::string_view key) {
  return bridge::required_arg<std::int64_t>(ctx, args, key);
}
std::string text_arg(CommandContext& ctx, const Json& args, std::string_view key) {
  return bridge::required_arg<std::string>(ctx, args, key);
}

Json create_tag_handler(CommandContext& ctx, const Json& args) {
  const auto name = text_arg(ctx, args, "name");
  const auto color = text_arg(ctx, args, "color");
  // The one plain tag command with a result: the value from create_tag goes back to the caller,
  // while the update, delete, merge and assignment handlers answer null.
  return Json(run_tag_mutation(ctx, [&](db::Connection& c, const fs::path& root) { return tag_store::create_tag(c, root, name, color); }));
}

Json update_tag_handler(CommandContext& ctx, const Json& args) {
  // As in the other handlers, arguments are decoded before run_tag_mutation, so a malformed call
  // fails without taking the guard or making a running sync round yield.
  const auto id = int_arg(ctx, args, "tagId");
  const auto name = text_arg(ctx, args, "name");
  const auto color = text_arg(ctx, args, "color");
  run_tag_mutation(ctx, [&](db::Connection& c, const fs::path& root) { tag_store::update_tag(c, root, id, name, color); });
  return nullptr;
}

Json delete_tag_handler(CommandContext& ctx, const Json& args) {
  const auto id = int_arg(ctx, args, "tagId");
  run_tag_mutation(ctx, [&](db::Connection& c, const fs::path& root) { tag_store::delete_tag(c, root, id); });
  return nullptr;
}

Json merge_tags_handler(CommandContext& ctx, const Json& args) {
  const auto source = int_arg(ctx, args, "sourceTagId");
  const auto target = int_arg(ctx, args, "targetTagId");
  // Source comes first, target second. Both are plain 64-bit integers, so the compiler would not
  // notice a swap.
  run_tag_mutation(ctx, [&](db::Connection& c, const fs::path& root) { tag_store::merge_tags(c, root, source, target); });
  return nullptr;
}

Json set_note_tags_handler(CommandContext& ctx, const Json& args) {
  const auto note = text_arg(ctx, args, "noteId");
  const auto ids = bridge::required_arg<std::vector<std::int64_t>>(ctx, args, "tagIds");
  run_tag_mutation(ctx, [&](db::Connection& c, const fs::path& root) { tag_store::set_note_tags(c, root, note, ids); });
  return nullptr;
}

Json add_note_tag_handler(CommandContext& ctx, const Json& args) {
  const auto note = text_arg(ctx, args, "noteId");
  const auto id = int_arg(ctx, args, "tagId");
  run_tag_mutation(ctx, [&](db::Connection& c, const fs::path& root) { tag_store::add_note_tag(c, root, note, id); });
  return nullptr;
}

Json remove_note_tag_handler(CommandContext& ctx, const Json& args) {
  const auto note = text_arg(ctx, args, "noteId");
  const auto id = int_arg(ctx, args, "tagId");
  run_tag_mutation(ctx, [&](db::Connection& c, const fs::path& root) { tag_store::remove_note_tag(c, root, note, id); });
  return nullptr;
}

// Each path is assigned in its own transaction together with its sidecar, so
// the tag travels with the library like every other assignment.
Json bulk_add_tag_handler(CommandContext& ctx, const Json& args) {
  const auto paths = bridge::required_arg<std::vector<std::string>>(ctx, args, "filePaths");
  const auto tag_id = int_arg(ctx, args, "tagId");
  // Fetched here as well because run_tag_mutation hands its callback only the connection and the
  // root, while the path check below needs the policy.
  auto policy = bridge::injected_state(ctx, "policy", ctx.app.policy.load());
  Json succeeded = Json::array();
  Json failed = Json::array();
  // The whole batch runs in one mutation, so the guard and the writer lock are taken once and
  // other users of the writer wait until the last path is done. The callback returns nothing;
  // results collect in the two arrays captured by reference.
  run_tag_mutation(ctx, [&](db::Connection& conn, const fs::path& root) {
    for (const auto& path : paths) {
      try {
        // A refused path becomes one entry in failed and the loop moves on, so a bad path does not
        // cost the others their tag.
        sync::local_operation::require_markdown_note_path(*policy, path);
      } catch (const Error& e) {
        failed.push_back(path + ": " + e.what());
        continue;
      }
      std::optional<std::string> note_id;
      try {
        // A database error here leaves note_id empty, so the path is reported below in the same
        // way as one without a note.
        note_id = db::translate_errors([&] { return db::queries::note_id_by_path(conn, path); });
      } catch (const db::DbError&) {
      }
      if (!note_id) {
        failed.push_back(path + ": 笔记不存在");
        continue;
      }
      try {
        tag_store::add_note_tag(conn, root, *note_id, tag_id);
        // Reached only when add_note_tag returned normally, so a path lands in exactly one of the
        // two arrays.
        succeeded.push_back(path);
      } catch (const RepositoryError& e) {
        failed.push_back(path + ": " + e.message());
      }
    }
  });
  // Succeeded holds bare paths, failed holds the path, a colon and the reason. For a.md tagged and
  // b.md without a note, succeeded is [a.md] and failed is [b.md: 笔记不存在].
  return Json{{"succeeded", succeeded}, {"failed", failed}};
}

// Tag files changed outside the tag commands (a sync round, another device)
// are read back into the tables; true when a row changed. Takes the guard
// without advancing the generation.
Json reconcile_library_metadata_handler(CommandContext& ctx, const Json& args) {
  const auto dir = text_arg(ctx, args, "dirPath");
  auto policy = bridge::injected_state(ctx, "policy", ctx.app.policy.load());
  auto& state = db_of(ctx);
  // From here on the resolved folder is used, not the caller's text: it is both what same_root
  // compares and what the tag files are read from.
  const fs::path folder = policy->ensure_in_root(dir);
  auto same_root = [&] {
    try {
      sync::local_operation::ensure_same_library(*policy, folder);
    } catch (const Error& e) {
      // The switched case can be told from other errors only by its text. The string_view makes
      // this a comparison of characters; comparing bare char pointers would compare addresses.
      // Other errors are rethrown unchanged.
      if (std::string_view(e.what()) == sync::local_operation::kLibrarySwitched)
        throw Error(std::string(kReconcileSwitched));
      throw;
    }
  };
  // This first check fails a stale request at once, before it waits for the guard. The second one
  // inside is still needed, because the library may be switched during that wait.
  same_root();
  return sync::local_operation::run_local_operation_without_preemption([&] {
    same_root();
    auto cell = state.writer;
    // Taken after the guard, the same order as in run_tag_mutation; keeping one order prevents two
    // commands from each holding what the other waits for.
    std::lock_guard lock(cell->mutex);
    return Json(tag_store::reconcile_tag_files(*cell->connection, folder));
  });
}

}  // namespace

std::vector<CommandEntry> db_tag_commands() {
  // All entries are Async except bulk_add_tag, which is Sync.
  return {
      {"create_tag", CommandMode::Async, create_tag_handler},
      {"update_tag", CommandMode::Async, update_tag_handler},
      {"delete_tag", CommandMode::Async, delete_tag_handler},
      {"merge_tags", CommandMode::Async, merge_tags_handler},
      {"set_note_tags", CommandMode::Async, set_note_tags_handler},
      {"add_note_tag", CommandMode::Async, add_note_tag_handler},
      {"remove_note_tag", CommandMode::Async, remove_note_tag_handler},
      {"bulk_add_tag", CommandMode::Sync, bulk_add_tag_handler},
      {"reconcile_library_metadata", CommandMode::Async, reconcile_library_metadata_handler},
  };
}

}  // namespace quillora::commands
