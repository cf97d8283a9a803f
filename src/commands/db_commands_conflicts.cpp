// Sync conflicts: the pending ones listed, and one settled by recording the
// side to keep. Settling writes the side given up to a backup file under the
// data folder ("sync-conflict-backups/<id>/<relative path>", the path made
// only of safe components) and changes no note file; the next sync round
// carries the decision out. A settled conflict's discarded side can be
// brought back as a new, labelled note beside the conflicted one; that
// command only reads the conflict row, and writes only into a folder that
// lies inside the trusted notes root. All lock the writer for their whole
// body and take no local operation lock.
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "access/path_policy.h"
#include "commands/db_commands.h"
#include "commands/db_commands_frame.h"
#include "core/error_text.h"
#include "core/path_text.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "library/portable_names.h"
#include "library/sync_intents.h"
#include "platform/durable_file.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using db_frame::db_of;
using db_frame::optional_text;
using db_frame::required_text;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

constexpr const char* kBackupFolder = "sync-conflict-backups";
constexpr const char* kConflictNotFound = "找不到对应的同步冲突";

struct ConflictRow {
  std::string file_path;
  std::optional<std::string> local_content;
  std::optional<std::string> remote_content;
  std::string resolution;
};


Json presence(SQLite::Statement& stmt, int index) {
  const auto column = stmt.getColumn(index);
  if (column.isNull()) return nullptr;
  if (!column.isInteger()) throw std::invalid_argument("column type");
  return column.getInt64() != 0;
}

ConflictRow read_conflict(db::Connection& conn, std::int64_t id) {
  try {
    auto stmt = conn.prepare_cached(
        "SELECT file_path, local_content, remote_content, resolution FROM sync_conflicts WHERE id = ?1");
    stmt->bind(1, static_cast<int64_t>(id));
    if (!stmt->executeStep()) throw std::invalid_argument("no row");
    return ConflictRow{required_text(*stmt, 0), optional_text(*stmt, 1), optional_text(*stmt, 2), required_text(*stmt, 3)};
  } catch (const std::exception&) {
    throw Error(kConflictNotFound);
  }
}

Json list_sync_conflicts_handler(CommandContext& ctx, const Json& args) {
  const auto target = bridge::optional_arg<std::string>(ctx, args, "targetId");
  auto& cell = *db_of(ctx).writer;
  std::lock_guard lock(cell.mutex);
  std::optional<db::CachedStatement> stmt;
  try {
    stmt.emplace(db::translate_errors([&] {
      auto s = cell.connection->prepare_cached(
          "SELECT id, file_path, local_content, remote_content, merged_content, resolution, created_at, "
          "CASE WHEN target_id<>'' THEN (local_hash IS NOT NULL) ELSE NULL END, "
          "CASE WHEN target_id<>'' THEN EXISTS(SELECT 1 FROM sync_event_cache e WHERE "
          "e.target_id=sync_conflicts.target_id AND e.event_id=sync_conflicts.remote_event_id AND "
          "json_extract(e.event_json,'$.hash') IS NOT NULL) ELSE NULL END, "
          "COALESCE(json_array_length(remote_heads),0) FROM sync_conflicts "
          "WHERE resolution = 'pending' AND (?1 IS NULL OR (target_id=?1 AND target_id<>'') OR "
          "(?1='legacy' AND target_id='')) ORDER BY id DESC");
      if (target) s->bind(1, *target);
      else s->bind(1);
      return s;
    }));
  } catch (const db::DbError& e) {
    throw Error(std::string("查询冲突失败: ") + e.what());
  }
  Json out = Json::array();
  try {
    while ((*stmt)->executeStep()) {
      auto& row = **stmt;
      try {
        const auto id = row.getColumn(0);
        const auto versions = row.getColumn(9);
        if (!id.isInteger() || !versions.isInteger() || versions.getInt64() < 0 || versions.getInt64() > UINT32_MAX)
          continue;
        const auto created = row.getColumn(6);
        auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
        out.push_back(Json{{"id", id.getInt64()},
                           {"file_path", required_text(row, 1)},
                           {"local_content", opt(optional_text(row, 2))},
                           {"remote_content", opt(optional_text(row, 3))},
                           {"merged_content", opt(optional_text(row, 4))},
                           {"resolution", required_text(row, 5)},
                           {"created_at", created.isText() ? created.getString() : ""},
                           {"local_present", presence(row, 7)},
                           {"remote_present", presence(row, 8)},
                           {"remote_versions", versions.getInt64()}});
      } catch (const std::invalid_argument&) {
      }
    }
  } catch (const SQLite::Exception&) {
  }
  return out;
}

// Creates or replaces the file with exactly `text`; a failure throws
// `prefix` and the system's text.
void write_text(const fs::path& file, const std::string& text, std::string_view prefix) {
  try {
    platform::durable_file::publish_file(file, text, {.mode = 0644});
  } catch (const platform::durable_file::FileError& e) {
    throw Error(std::string(prefix) + error_text::io_errno(e.code()));
  }
}

}  // namespace

fs::path conflict_relative_path(std::string_view stored) {
  std::string text(stored);
  std::replace(text.begin(), text.end(), '\\', '/');
  fs::path out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find('/', start), text.size());
    const std::string segment = text.substr(start, end - start);
    start = end + 1;
    if (segment.empty()) continue;
    if (segment == "." || segment == ".." || segment.find(':') != std::string::npos)
      throw Error("冲突文件路径不安全，已取消操作");
    out /= segment;
  }
  if (out.empty()) throw Error("冲突文件路径为空");
  return out;
}

namespace {

Json resolve_sync_conflict_handler(CommandContext& ctx, const Json& args) {
  const auto id = bridge::required_arg<std::int64_t>(ctx, args, "conflictId");
  const auto resolution = bridge::required_arg<std::string>(ctx, args, "resolution");
  const auto notes_dir = bridge::optional_arg<std::string>(ctx, args, "notesDir");
  auto& state = db_of(ctx);
  if (resolution != "keep_local" && resolution != "keep_remote") throw Error("不支持的冲突解决方式");

  auto& cell = *state.writer;
  std::lock_guard lock(cell.mutex);
  auto& conn = *cell.connection;
  const auto row = read_conflict(conn, id);
  if (row.resolution != "pending") throw Error("这个冲突已经处理过了");

  std::optional<std::string> target_root;
  try {
    target_root = db::translate_errors([&]() -> std::optional<std::string> {
      auto stmt = conn.prepare_cached(
          "SELECT t.root FROM sync_conflicts c JOIN sync_targets t ON t.id=c.target_id WHERE c.id=?1");
      stmt->bind(1, static_cast<int64_t>(id));
      if (!stmt->executeStep()) return std::nullopt;
      return db::column_text(*stmt, 0);
    });
  } catch (const db::DbError& e) {
    throw Error(e.what());
  }
  if (target_root) {
    if (!notes_dir) throw Error("请选择冲突原属的笔记库");
    std::error_code ec;
    const fs::path canonical = fs::canonical(*notes_dir, ec);
    if (ec || !fs::is_directory(canonical, ec)) throw Error("笔记库不可用");
    if (sync::ledger::sync_root_key(canonical) != *target_root) throw Error("冲突属于另一笔记库，请切回原笔记库处理");
  }

  const auto& given_up = resolution == "keep_local" ? row.remote_content : row.local_content;
  Json backup_path = nullptr;
  if (given_up) {
    const fs::path backup = ctx.app.data_dir / kBackupFolder / std::to_string(id) / conflict_relative_path(row.file_path);
    std::error_code ec;
    fs::create_directories(backup.parent_path(), ec);
    if (ec) throw Error("创建冲突备份目录失败: " + error_text::io(ec));
    write_text(backup, *given_up, "保存被舍弃版本失败: ");
    backup_path = path_text::path_to_text(backup);
  }

  int changed = 0;
  try {
    changed = db::translate_errors([&] {
      auto stmt = conn.prepare_cached(
          "UPDATE sync_conflicts SET resolution = ?1, resolved_at = datetime('now') WHERE id = ?2 AND resolution = 'pending'");
      stmt->bind(1, resolution);
      stmt->bind(2, static_cast<int64_t>(id));
      return stmt->exec();
    });
  } catch (const db::DbError& e) {
    throw Error(std::string("解决冲突失败: ") + e.what());
  }
  if (changed != 1) throw Error("冲突状态已变化，请刷新后重试");
  return Json{{"file_path", row.file_path}, {"resolution", resolution}, {"backup_path", backup_path}};
}

// --- restoring a discarded side ---

constexpr const char* kRestoredStemFallback = "恢复的笔记";
constexpr const char* kRestoredExtensionFallback = "md";

// The text given up by a settled conflict and the label of its side.
struct DiscardedSide {
  const std::optional<std::string>& text;
  const char* label;
};

DiscardedSide discarded_side(const ConflictRow& row) {
  if (row.resolution == "keep_local") return {row.remote_content, "云端旧版本"};
  if (row.resolution == "keep_remote") return {row.local_content, "这台电脑旧版本"};
  throw Error("请先完成冲突选择，再恢复被舍弃版本");
}

// "<stem> (<label>-<stamp>[-n]).<ext>"; counter 1 means no counter.
std::string restored_name(const fs::path& conflicted, std::string_view label, std::string_view stamp, int counter) {
  std::string stem = conflicted.stem().string();
  if (stem.empty() || !text::is_valid_utf8(stem)) stem = kRestoredStemFallback;
  std::string extension = conflicted.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  if (extension.empty() || !text::is_valid_utf8(extension)) extension = kRestoredExtensionFallback;
  std::string name = stem + " (" + std::string(label) + "-" + std::string(stamp);
  if (counter > 1) name += "-" + std::to_string(counter);
  return name + ")." + extension;
}

// Refuses a target folder that would leave the root through a link: its
// nearest existing ancestor must resolve inside the root, so the folders
// created below it are inside too.
void ensure_folder_stays_in_root(const path_policy::PathPolicy& policy, const fs::path& folder) {
  fs::path existing = folder;
  std::error_code ec;
  while (!fs::exists(fs::symlink_status(existing, ec)) && existing.has_relative_path())
    existing = existing.parent_path();
  policy.ensure_in_root(existing);
}

Json restore_discarded_sync_conflict_handler(CommandContext& ctx, const Json& args) {
  const auto id = bridge::required_arg<std::int64_t>(ctx, args, "conflictId");
  const auto notes_dir = bridge::required_arg<std::string>(ctx, args, "notesDir");
  auto& state = db_of(ctx);
  const auto policy = bridge::injected_state(ctx, "policy", ctx.app.policy.load());
  policy->ensure_in_root(notes_dir);

  auto& cell = *state.writer;
  std::lock_guard lock(cell.mutex);
  auto& conn = *cell.connection;
  const auto row = read_conflict(conn, id);
  const auto side = discarded_side(row);
  if (!side.text) throw Error("这个版本不是可恢复的文本文件");
  const fs::path conflicted = fs::path(notes_dir) / conflict_relative_path(row.file_path);
  const fs::path folder = conflicted.parent_path();
  if (folder.empty()) throw Error("无法确定恢复目录");
  ensure_folder_stays_in_root(*policy, folder);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error("创建恢复目录失败: " + error_text::io(ec));

  const std::string stamp = time::file_stamp(std::chrono::system_clock::now());
  fs::path target;
  for (int counter = 1;; ++counter) {
    target = folder / restored_name(conflicted, side.label, stamp, counter);
    std::error_code status_error;
    const auto status = fs::symlink_status(target, status_error);
    // Metadata that cannot be read, absence included, ends the search.
    if (status_error || status.type() == fs::file_type::not_found) break;
  }
  write_text(target, *side.text, "恢复被舍弃版本失败: ");

  const std::string file_path = path_text::path_to_text(target);
  const std::string title = note_repository::note_title_from_path(target);
  try {
    db::translate_errors([&] { db::queries::upsert_note(conn, uuid::new_v4(), title, *side.text, file_path); });
  } catch (const db::DbError& e) {
    throw Error(std::string("索引恢复笔记失败: ") + e.what());
  }
  return Json{{"file_path", file_path}, {"title", title}};
}

}  // namespace

std::vector<CommandEntry> db_conflict_commands() {
  return {
      {"list_sync_conflicts", CommandMode::Sync, list_sync_conflicts_handler},
      {"resolve_sync_conflict", CommandMode::Sync, resolve_sync_conflict_handler},
      {"restore_discarded_sync_conflict", CommandMode::Sync, restore_discarded_sync_conflict_handler},
  };
}

}  // namespace quillora::commands
