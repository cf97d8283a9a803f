// The listings over the trash, the sync log and the AI conversation history,
// and their small writes. All lock the writer connection. Listings that sort
// by time compare the times themselves (julianday), so texts written in
// different forms still sort by the moment they name.
#include <mutex>

#include "access/path_policy.h"
#include "commands/db_commands.h"
#include "commands/db_commands_frame.h"
#include "core/path_text.h"
#include "db/note_paths.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using db_frame::db_of;
using db_frame::required_text;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

constexpr int kDefaultSyncLogLimit = 50;
constexpr int kDefaultConversationLimit = 20;
constexpr const char* kTrashFallbackTitle = "回收项目";

// Runs body under the writer lock; database failures become "<prefix>: <text>".
template <class Body>
auto on_writer(CommandContext& ctx, std::string_view prefix, Body&& body) {
  return db_frame::with_writer(db_of(ctx), prefix, std::forward<Body>(body));
}

template <class T>
void bind_optional(SQLite::Statement& stmt, int index, const std::optional<T>& value) {
  if (value) stmt.bind(index, *value);
  else stmt.bind(index);
}

Json text_or_null(SQLite::Statement& stmt, int index) {
  auto text = db_frame::optional_text(stmt, index);
  return text ? Json(*text) : Json(nullptr);
}

std::string text_or(SQLite::Statement& stmt, int index, std::string fallback) {
  const auto column = stmt.getColumn(index);
  return column.isText() ? column.getString() : fallback;
}


std::int64_t required_int(SQLite::Statement& stmt, int index) {
  const auto column = stmt.getColumn(index);
  if (!column.isInteger()) throw std::invalid_argument("column type");
  return column.getInt64();
}

// Steps through the rows; a row that does not convert is left out, and a
// failing step ends the list with what was gathered.
template <class Row>
Json lenient_rows(SQLite::Statement& stmt, Row&& row) {
  Json out = Json::array();
  try {
    while (stmt.executeStep()) {
      try {
        out.push_back(row(stmt));
      } catch (const std::invalid_argument&) {
      }
    }
  } catch (const SQLite::Exception&) {
  }
  return out;
}

// ---- trash ----

std::string trash_title(const std::string& original_path) {
  const fs::path path(original_path);
  const auto name = path.filename().string();
  if (name.empty() || name == "..") return kTrashFallbackTitle;
  return name;
}

Json list_trashed_handler(CommandContext& ctx, const Json&) {
  auto& state = db_of(ctx);
  auto policy = bridge::injected_state(ctx, "policy", ctx.app.policy.load());
  auto& cell = *state.writer;
  std::lock_guard lock(cell.mutex);
  const std::string root = note_repository::normalize_note_path(path_text::path_to_text(policy->notes_root()));
  std::string prefix = root;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  std::optional<db::CachedStatement> stmt;
  try {
    stmt.emplace(db::translate_errors([&] {
      return cell.connection->prepare_cached(
          "SELECT id, kind, original_path, deleted_at FROM trash_entries "
          "WHERE original_path = ?1 OR substr(original_path, 1, length(?2)) = ?2 COLLATE NOCASE "
          "ORDER BY julianday(deleted_at) DESC, deleted_at DESC");
    }));
  } catch (const db::DbError& e) {
    throw Error(std::string("获取回收站列表失败: ") + e.what());
  }
  return db::translate_errors([&] {
    (*stmt)->bind(1, root);
    (*stmt)->bind(2, prefix);
    Json out = Json::array();
    while ((*stmt)->executeStep()) {
      const auto original = db::column_text(**stmt, 2);
      out.push_back(Json{{"id", db::column_text(**stmt, 0)},
                         {"title", trash_title(original)},
                         {"original_path", original},
                         {"kind", db::column_text(**stmt, 1)},
                         {"deleted_at", db::column_text(**stmt, 3)}});
    }
    return out;
  });
}

// ---- sync log ----

Json list_sync_logs_handler(CommandContext& ctx, const Json& args) {
  const auto limit = bridge::optional_arg<std::int32_t>(ctx, args, "limit").value_or(kDefaultSyncLogLimit);
  const auto target = bridge::optional_arg<std::string>(ctx, args, "targetId");
  return on_writer(ctx, "查询失败", [&](db::Connection& c) {
    auto stmt = c.prepare_cached(
        "SELECT id, file_path, remote_path, backend, action, status, error_message, file_hash, version, created_at "
        "FROM sync_log WHERE (?2 IS NULL OR (target_id=?2 AND target_id<>'')) ORDER BY id DESC LIMIT ?1");
    stmt->bind(1, limit);
    bind_optional(*stmt, 2, target);
    return lenient_rows(*stmt, [](SQLite::Statement& row) {
      return Json{{"id", required_int(row, 0)},
                  {"file_path", required_text(row, 1)},
                  {"remote_path", text_or_null(row, 2)},
                  {"backend", text_or(row, 3, "unknown")},
                  {"action", required_text(row, 4)},
                  {"status", required_text(row, 5)},
                  {"error_message", text_or_null(row, 6)},
                  {"file_hash", text_or_null(row, 7)},
                  {"version", required_int(row, 8)},
                  {"created_at", text_or(row, 9, "")}};
    });
  });
}

Json append_sync_log_handler(CommandContext& ctx, const Json& args) {
  const auto file_path = bridge::required_arg<std::string>(ctx, args, "filePath");
  const auto remote_path = bridge::optional_arg<std::string>(ctx, args, "remotePath");
  const auto backend = bridge::optional_arg<std::string>(ctx, args, "backend").value_or("unknown");
  const auto action = bridge::required_arg<std::string>(ctx, args, "action");
  const auto status = bridge::required_arg<std::string>(ctx, args, "status");
  const auto error_message = bridge::optional_arg<std::string>(ctx, args, "errorMessage");
  const auto file_hash = bridge::optional_arg<std::string>(ctx, args, "fileHash");
  return on_writer(ctx, "写入同步日志失败", [&](db::Connection& c) {
    auto stmt = c.prepare_cached(
        "INSERT INTO sync_log (file_path, remote_path, backend, action, status, error_message, file_hash) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    stmt->bind(1, file_path);
    bind_optional(*stmt, 2, remote_path);
    stmt->bind(3, backend);
    stmt->bind(4, action);
    stmt->bind(5, status);
    bind_optional(*stmt, 6, error_message);
    bind_optional(*stmt, 7, file_hash);
    stmt->exec();
    return Json(c.last_insert_rowid());
  });
}

Json clear_sync_logs_handler(CommandContext& ctx, const Json&) {
  on_writer(ctx, "清空同步日志失败", [](db::Connection& c) { c.execute_batch("DELETE FROM sync_log"); });
  return nullptr;
}

// ---- AI conversations ----

Json list_ai_conversations_handler(CommandContext& ctx, const Json& args) {
  const auto note_id = bridge::optional_arg<std::string>(ctx, args, "noteId");
  const auto limit = bridge::optional_arg<std::int32_t>(ctx, args, "limit").value_or(kDefaultConversationLimit);
  return on_writer(ctx, "查询失败", [&](db::Connection& c) {
    std::string sql = "SELECT id, note_id, title, messages, model, created_at, updated_at FROM ai_conversations";
    if (note_id) sql += " WHERE note_id = ?1";
    sql += " ORDER BY julianday(updated_at) DESC LIMIT ?2";
    auto stmt = c.prepare_cached(sql);
    if (note_id) stmt->bind(1, *note_id);
    stmt->bind(2, limit);
    return lenient_rows(*stmt, [](SQLite::Statement& row) {
      return Json{{"id", required_int(row, 0)},
                  {"note_id", text_or_null(row, 1)},
                  {"title", text_or_null(row, 2)},
                  {"messages", required_text(row, 3)},
                  {"model", text_or_null(row, 4)},
                  {"created_at", text_or(row, 5, "")},
                  {"updated_at", text_or(row, 6, "")}};
    });
  });
}

Json save_ai_conversation_handler(CommandContext& ctx, const Json& args) {
  const auto note_id = bridge::optional_arg<std::string>(ctx, args, "noteId");
  const auto title = bridge::optional_arg<std::string>(ctx, args, "title");
  const auto messages = bridge::required_arg<std::string>(ctx, args, "messages");
  const auto model = bridge::optional_arg<std::string>(ctx, args, "model");
  const auto conversation = bridge::optional_arg<std::int64_t>(ctx, args, "conversationId");
  return on_writer(ctx, "保存AI对话失败", [&](db::Connection& c) {
    auto bind_fields = [&](SQLite::Statement& stmt) {
      bind_optional(stmt, 1, note_id);
      bind_optional(stmt, 2, title);
      stmt.bind(3, messages);
      bind_optional(stmt, 4, model);
    };
    if (conversation) {
      auto update = c.prepare_cached(
          "UPDATE ai_conversations SET note_id = ?1, title = ?2, messages = ?3, model = ?4, "
          "updated_at = datetime('now') WHERE id = ?5");
      bind_fields(*update);
      update->bind(5, static_cast<int64_t>(*conversation));
      if (update->exec() > 0) return Json(*conversation);
    }
    auto insert = c.prepare_cached("INSERT INTO ai_conversations (note_id, title, messages, model) VALUES (?1, ?2, ?3, ?4)");
    bind_fields(*insert);
    insert->exec();
    return Json(c.last_insert_rowid());
  });
}

Json delete_ai_conversation_handler(CommandContext& ctx, const Json& args) {
  const auto id = bridge::required_arg<std::int64_t>(ctx, args, "id");
  on_writer(ctx, "删除AI对话失败", [&](db::Connection& c) {
    auto stmt = c.prepare_cached("DELETE FROM ai_conversations WHERE id = ?1");
    stmt->bind(1, static_cast<int64_t>(id));
    stmt->exec();
  });
  return nullptr;
}

}  // namespace

std::vector<CommandEntry> db_history_commands() {
  return {
      {"list_trashed", CommandMode::Sync, list_trashed_handler},
      {"list_sync_logs", CommandMode::Sync, list_sync_logs_handler},
      {"append_sync_log", CommandMode::Sync, append_sync_log_handler},
      {"clear_sync_logs", CommandMode::Sync, clear_sync_logs_handler},
      {"list_ai_conversations", CommandMode::Sync, list_ai_conversations_handler},
      {"save_ai_conversation", CommandMode::Sync, save_ai_conversation_handler},
      {"delete_ai_conversation", CommandMode::Sync, delete_ai_conversation_handler},
  };
}

}  // namespace quillora::commands
