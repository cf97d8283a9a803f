// The tag mutation commands: catalogue changes, note tag assignment, bulk
// assignment and merging. Each runs under the local operation guard (the
// generation advanced, so a running sync round yields), re-checks that the
// notes library is still the one the command started for, locks the writer
// and changes rows and portable tag files together: one transaction whose
// file writes are put back when it does not commit.
#include "commands/db_commands.h"

#include <algorithm>
#include <mutex>
#include <type_traits>

#include "access/path_policy.h"
#include "commands/db_commands_frame.h"
#include "db/queries.h"
#include "library/library_metadata.h"
#include "library/note_repository_atomic.h"
#include "library/transaction.h"
#include "sync/local_operation.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using db_frame::db_of;
using library::sql;
using note_repository::PendingWrites;
using note_repository::RepositoryError;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

constexpr std::size_t kMaxTagIds = library_metadata::kMaxNoteTags;
constexpr std::string_view kEditOrigin = "edit";
constexpr std::string_view kDuplicateTagName = "已存在同名标签";
constexpr std::string_view kReconcileSwitched = "笔记库已切换，请重新核对标签";

// Runs core(connection, root) under the local operation guard and the writer.
template <class Core>
auto run_tag_mutation(CommandContext& ctx, Core&& core) {
  auto policy = bridge::injected_state(ctx, "policy", ctx.app.policy.load());
  auto& state = db_of(ctx);
  const fs::path root = policy->notes_root();
  return sync::local_operation::run_local_operation([&] {
    sync::local_operation::ensure_same_library(*policy, root);
    auto cell = state.writer;
    std::lock_guard lock(cell->mutex);
    return core(*cell->connection, root);
  });
}

// Bootstraps the library, then runs steps(pending) in one transaction; the
// file writes are finished after COMMIT and put back on any failure.
template <class Steps>
auto in_tag_transaction(db::Connection& conn, const fs::path& root, Steps&& steps) {
  library_metadata::ensure_bootstrapped(conn, root, {});
  library::Transaction tx(conn);
  PendingWrites pending;  // destroyed before tx: files go back before ROLLBACK
  if constexpr (std::is_void_v<decltype(steps(pending))>) {
    steps(pending);
    tx.commit();
    note_repository::commit_all(pending);
  } else {
    auto value = steps(pending);
    tx.commit();
    note_repository::commit_all(pending);
    return value;
  }
}

void exec(db::Connection& conn, const char* text, auto... values) {
  sql([&] {
    auto stmt = conn.prepare_cached(text);
    int index = 1;
    ((stmt->bind(index++, values)), ...);
    stmt->exec();
  });
}

// A clear refusal for a name that leaves nothing once normalised, and for a
// name another tag already holds, before the shared query is asked.
std::string canonical_tag_name(std::string_view name) {
  auto normalized = db::queries::normalize_tag_name(name);
  if (!normalized) throw RepositoryError::validation(std::string(library_metadata::kTagRuleMessage));
  return *normalized;
}

void refuse_name_held_by_other(db::Connection& conn, const std::string& canonical, std::int64_t tag_id) {
  const bool taken = sql([&] {
    auto stmt = conn.prepare_cached("SELECT id FROM tags WHERE name = ?1 COLLATE NOCASE AND id != ?2 LIMIT 1");
    stmt->bind(1, canonical);
    stmt->bind(2, static_cast<int64_t>(tag_id));
    return stmt->executeStep();
  });
  if (taken) throw RepositoryError::conflict(std::string(kDuplicateTagName));
}

// ---- cores ----

db::Tag create_tag(db::Connection& conn, const fs::path& root, const std::string& name, const std::string& color) {
  return in_tag_transaction(conn, root, [&](PendingWrites& pending) {
    library_metadata::validate_tag(name, color);
    canonical_tag_name(name);
    auto tag = sql([&] { return db::queries::find_or_create_tag(conn, name, color); });
    library_metadata::write_tag_file(conn, root, tag.id, false, pending);
    return tag;
  });
}

void update_tag(db::Connection& conn, const fs::path& root, std::int64_t id, const std::string& name,
                const std::string& color) {
  in_tag_transaction(conn, root, [&](PendingWrites& pending) {
    library_metadata::validate_tag(name, color);
    refuse_name_held_by_other(conn, canonical_tag_name(name), id);
    sql([&] { db::queries::rename_tag_row(conn, id, name, color); });
    library_metadata::write_tag_file(conn, root, id, false, pending);
  });
}

void delete_tag(db::Connection& conn, const fs::path& root, std::int64_t id) {
  in_tag_transaction(conn, root, [&](PendingWrites& pending) {
    library_metadata::write_tag_file(conn, root, id, true, pending);
    exec(conn, "DELETE FROM note_tags WHERE tag_id=?1", static_cast<int64_t>(id));
    exec(conn, "DELETE FROM tags WHERE id=?1", static_cast<int64_t>(id));
    exec(conn, "UPDATE portable_tag_ids SET tag_id=NULL WHERE tag_id=?1", static_cast<int64_t>(id));
  });
}

void assign_tag(db::Connection& conn, const fs::path& root, const std::string& note_id, std::int64_t tag_id,
                PendingWrites& pending) {
  exec(conn, "INSERT OR IGNORE INTO note_tags (note_id, tag_id) VALUES (?1, ?2)", note_id,
       static_cast<int64_t>(tag_id));
  library_metadata::write_tag_file(conn, root, tag_id, false, pending);
}

void set_note_tags(db::Connection& conn, const fs::path& root, const std::string& note_id,
                   const std::vector<std::int64_t>& tag_ids) {
  in_tag_transaction(conn, root, [&](PendingWrites& pending) {
    if (tag_ids.size() > kMaxTagIds) throw RepositoryError::validation("选择的标签过多");
    exec(conn, "DELETE FROM note_tags WHERE note_id=?1", note_id);
    for (auto tag_id : tag_ids) assign_tag(conn, root, note_id, tag_id, pending);
    library_metadata::write_note_tag_sidecar(conn, root, note_id, pending, kEditOrigin);
  });
}

void add_note_tag(db::Connection& conn, const fs::path& root, const std::string& note_id, std::int64_t tag_id) {
  in_tag_transaction(conn, root, [&](PendingWrites& pending) {
    assign_tag(conn, root, note_id, tag_id, pending);
    library_metadata::write_note_tag_sidecar(conn, root, note_id, pending, kEditOrigin);
  });
}

void remove_note_tag(db::Connection& conn, const fs::path& root, const std::string& note_id, std::int64_t tag_id) {
  in_tag_transaction(conn, root, [&](PendingWrites& pending) {
    exec(conn, "DELETE FROM note_tags WHERE note_id = ?1 AND tag_id = ?2", note_id, static_cast<int64_t>(tag_id));
    library_metadata::write_note_tag_sidecar(conn, root, note_id, pending, kEditOrigin);
  });
}

std::vector<std::string> note_ids_with_tag(db::Connection& conn, std::int64_t tag_id) {
  return sql([&] {
    // Trashed notes keep their assignments but have no sidecar to rewrite.
    auto stmt = conn.prepare_cached(
        "SELECT nt.note_id FROM note_tags nt JOIN notes n ON n.id = nt.note_id "
        "WHERE nt.tag_id=?1 AND n.is_trashed = FALSE");
    stmt->bind(1, static_cast<int64_t>(tag_id));
    std::vector<std::string> ids;
    while (stmt->executeStep()) ids.push_back(db::column_text(*stmt, 0));
    return ids;
  });
}

void merge_tags(db::Connection& conn, const fs::path& root, std::int64_t source, std::int64_t target) {
  in_tag_transaction(conn, root, [&](PendingWrites& pending) {
    if (source == target) return;
    sql([&] {
      auto stmt = conn.prepare_cached("SELECT id FROM tags WHERE id=?1");
      stmt->bind(1, static_cast<int64_t>(target));
      if (!stmt->executeStep()) throw db::no_rows_error();
    });
    const auto affected = note_ids_with_tag(conn, source);
    library_metadata::write_tag_file(conn, root, source, true, pending);
    library_metadata::write_tag_file(conn, root, target, false, pending);
    exec(conn, "INSERT OR IGNORE INTO note_tags(note_id,tag_id) SELECT note_id,?1 FROM note_tags WHERE tag_id=?2",
         static_cast<int64_t>(target), static_cast<int64_t>(source));
    exec(conn, "DELETE FROM note_tags WHERE tag_id=?1", static_cast<int64_t>(source));
    exec(conn, "DELETE FROM tags WHERE id=?1", static_cast<int64_t>(source));
    exec(conn, "UPDATE portable_tag_ids SET tag_id=NULL WHERE tag_id=?1", static_cast<int64_t>(source));
    for (const auto& note_id : affected)
      library_metadata::write_note_tag_sidecar(conn, root, note_id, pending, kEditOrigin);
  });
}

// ---- handlers ----

std::int64_t int_arg(CommandContext& ctx, const Json& args, std::string_view key) {
  return bridge::required_arg<std::int64_t>(ctx, args, key);
}
std::string text_arg(CommandContext& ctx, const Json& args, std::string_view key) {
  return bridge::required_arg<std::string>(ctx, args, key);
}

Json create_tag_handler(CommandContext& ctx, const Json& args) {
  const auto name = text_arg(ctx, args, "name");
  const auto color = text_arg(ctx, args, "color");
  return Json(run_tag_mutation(ctx, [&](db::Connection& c, const fs::path& root) { return create_tag(c, root, name, color); }));
}

Json update_tag_handler(CommandContext& ctx, const Json& args) {
  const auto id = int_arg(ctx, args, "tagId");
  const auto name = text_arg(ctx, args, "name");
  const auto color = text_arg(ctx, args, "color");
  run_tag_mutation(ctx, [&](db::Connection& c, const fs::path& root) { update_tag(c, root, id, name, color); });
  return nullptr;
}

Json delete_tag_handler(CommandContext& ctx, const Json& args) {
  const auto id = int_arg(ctx, args, "tagId");
  run_tag_mutation(ctx, [&](db::Connection& c, const fs::path& root) { delete_tag(c, root, id); });
  return nullptr;
}

Json merge_tags_handler(CommandContext& ctx, const Json& args) {
  const auto source = int_arg(ctx, args, "sourceTagId");
  const auto target = int_arg(ctx, args, "targetTagId");
  run_tag_mutation(ctx, [&](db::Connection& c, const fs::path& root) { merge_tags(c, root, source, target); });
  return nullptr;
}

Json set_note_tags_handler(CommandContext& ctx, const Json& args) {
  const auto note = text_arg(ctx, args, "noteId");
  const auto ids = bridge::required_arg<std::vector<std::int64_t>>(ctx, args, "tagIds");
  run_tag_mutation(ctx, [&](db::Connection& c, const fs::path& root) { set_note_tags(c, root, note, ids); });
  return nullptr;
}

Json add_note_tag_handler(CommandContext& ctx, const Json& args) {
  const auto note = text_arg(ctx, args, "noteId");
  const auto id = int_arg(ctx, args, "tagId");
  run_tag_mutation(ctx, [&](db::Connection& c, const fs::path& root) { add_note_tag(c, root, note, id); });
  return nullptr;
}

Json remove_note_tag_handler(CommandContext& ctx, const Json& args) {
  const auto note = text_arg(ctx, args, "noteId");
  const auto id = int_arg(ctx, args, "tagId");
  run_tag_mutation(ctx, [&](db::Connection& c, const fs::path& root) { remove_note_tag(c, root, note, id); });
  return nullptr;
}

// Each path is assigned in its own transaction together with its sidecar, so
// the tag travels with the library like every other assignment.
Json bulk_add_tag_handler(CommandContext& ctx, const Json& args) {
  const auto paths = bridge::required_arg<std::vector<std::string>>(ctx, args, "filePaths");
  const auto tag_id = int_arg(ctx, args, "tagId");
  auto policy = bridge::injected_state(ctx, "policy", ctx.app.policy.load());
  Json succeeded = Json::array();
  Json failed = Json::array();
  run_tag_mutation(ctx, [&](db::Connection& conn, const fs::path& root) {
    for (const auto& path : paths) {
      try {
        sync::local_operation::require_markdown_note_path(*policy, path);
      } catch (const Error& e) {
        failed.push_back(path + ": " + e.what());
        continue;
      }
      std::optional<std::string> note_id;
      try {
        note_id = db::translate_errors([&] { return db::queries::note_id_by_path(conn, path); });
      } catch (const db::DbError&) {
      }
      if (!note_id) {
        failed.push_back(path + ": 笔记不存在");
        continue;
      }
      try {
        in_tag_transaction(conn, root, [&](PendingWrites& pending) {
          assign_tag(conn, root, *note_id, tag_id, pending);
          library_metadata::write_note_tag_sidecar(conn, root, *note_id, pending, kEditOrigin);
        });
        succeeded.push_back(path);
      } catch (const RepositoryError& e) {
        failed.push_back(path + ": " + e.message());
      }
    }
  });
  return Json{{"succeeded", succeeded}, {"failed", failed}};
}

std::int64_t total_changes(db::Connection& conn) {
  return db::translate_errors([&] { return conn.sqlite().execAndGet("SELECT total_changes()").getInt64(); });
}

// Tag files changed outside the tag commands (a sync round, another device)
// are read back into the tables; true when a row changed. Takes the guard
// without advancing the generation.
Json reconcile_library_metadata_handler(CommandContext& ctx, const Json& args) {
  const auto dir = text_arg(ctx, args, "dirPath");
  auto policy = bridge::injected_state(ctx, "policy", ctx.app.policy.load());
  auto& state = db_of(ctx);
  const fs::path folder = policy->ensure_in_root(dir);
  auto same_root = [&] {
    try {
      sync::local_operation::ensure_same_library(*policy, folder);
    } catch (const Error& e) {
      if (std::string_view(e.what()) == sync::local_operation::kLibrarySwitched)
        throw Error(std::string(kReconcileSwitched));
      throw;
    }
  };
  same_root();
  return sync::local_operation::run_local_operation_without_preemption([&] {
    same_root();
    auto cell = state.writer;
    std::lock_guard lock(cell->mutex);
    auto& conn = *cell->connection;
    const auto before = total_changes(conn);
    {
      library::Transaction tx(conn);
      library_metadata::reconcile(conn, folder);
      tx.commit();
    }
    return Json(total_changes(conn) != before);
  });
}

}  // namespace

std::vector<CommandEntry> db_tag_commands() {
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
