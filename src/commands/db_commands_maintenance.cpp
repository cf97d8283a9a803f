// The commands over the database file itself: reopen after a failed start,
// back up and start over with an empty database, and show its folder.
//
// While a rebuild moves the files, DbState holds stand-ins: a writer without
// tables and a query-only reader, so every command that meets them fails
// with the database's missing-table error instead of writing rows that would
// vanish with the stand-in. The old files are copied before any is deleted,
// and the "-wal" and "-shm" files go before the database file, so a rebuild
// that stops half-way never leaves an old log beside a new database. Each
// rebuild gets a folder of its own; one in the same second as an earlier one
// gets a counter, so an earlier backup is never overwritten.
#include <mutex>
#include <system_error>

#include "commands/db_commands.h"
#include "commands/db_commands_frame.h"
#include "core/error_text.h"
#include "core/path_text.h"
#include "core/time.h"
#include "db/database.h"
#include "db/maintenance.h"
#include "platform/shell.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using db_frame::db_of;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

constexpr const char* kInvalidDatabasePath = "数据库路径无效";
constexpr const char* kRecoveryFolder = "recovery";
constexpr const char* kBackupPrefix = "database-";

fs::path database_path_of(CommandContext& ctx) { return fs::path(ctx.app.startup.get().database_path); }

fs::path database_folder(const fs::path& db_path) {
  if (!db_path.has_parent_path() || db_path.parent_path().empty()) throw Error(kInvalidDatabasePath);
  return db_path.parent_path();
}

void mark_ready(CommandContext& ctx, const fs::path& db_path) {
  ctx.app.startup.set(bridge::StartupStatus{
      .ready = true, .code = std::nullopt, .message = std::nullopt, .database_path = path_text::path_to_text(db_path)});
}

void replace(db::ConnectionCell& cell, std::unique_ptr<db::Connection> conn) {
  std::lock_guard lock(cell.mutex);
  cell.connection = std::move(conn);
}

template <class Open>
std::unique_ptr<db::Connection> open_or(std::string_view prefix, Open&& open) {
  try {
    return db::translate_errors(open);
  } catch (const db::DbError& e) {
    throw Error(std::string(prefix) + e.what());
  }
}

Json retry_database_startup_handler(CommandContext& ctx, const Json&) {
  auto& state = db_of(ctx);
  const fs::path db_path = database_path_of(ctx);
  std::error_code ignored;
  fs::remove(db::maintenance::receipt_path(db_path), ignored);
  auto writer = open_or("数据库仍无法打开: ", [&] { return db::open(db_path); });
  auto reader = open_or("数据库只读连接无法打开: ", [&] { return db::open_reader(db_path); });
  replace(*state.writer, std::move(writer));
  replace(*state.reader, std::move(reader));
  mark_ready(ctx, db_path);
  return nullptr;
}

fs::path companion(const fs::path& db_path, std::string_view suffix) {
  return fs::path(db_path.string() + std::string(suffix));
}

// "database-<stamp>", or "database-<stamp>-<n>" from 2 when that folder exists.
fs::path create_backup_folder(const fs::path& recovery, const std::string& stamp) {
  std::error_code ec;
  fs::create_directories(recovery, ec);
  if (ec) throw Error(error_text::io(ec));
  for (int n = 1;; ++n) {
    const fs::path folder = recovery / (kBackupPrefix + stamp + (n > 1 ? "-" + std::to_string(n) : ""));
    if (fs::create_directory(folder, ec)) return folder;
    if (ec && ec != std::errc::file_exists) throw Error(error_text::io(ec));
  }
}

Json backup_and_rebuild_database_handler(CommandContext& ctx, const Json&) {
  auto& state = db_of(ctx);
  const fs::path db_path = database_path_of(ctx);
  const fs::path backup = create_backup_folder(database_folder(db_path) / kRecoveryFolder,
                                               time::file_stamp(std::chrono::system_clock::now()));
  std::error_code ec;

  {
    std::scoped_lock both(state.writer->mutex, state.reader->mutex);
    (void)db::maintenance::truncate_log(*state.writer->connection);
    state.reader->connection = open_or("", [] { return db::open_memory_reader(); });
    state.writer->connection = open_or("", [] { return db::open_placeholder_writer(); });
  }

  const fs::path files[] = {db_path, companion(db_path, "-wal"), companion(db_path, "-shm")};
  std::vector<fs::path> present;
  for (const auto& file : files) {
    std::error_code status_error;
    if (!fs::exists(fs::symlink_status(file, status_error))) continue;
    fs::copy_file(file, backup / file.filename(), ec);
    if (ec) throw Error("备份数据库失败: " + error_text::io(ec));
    present.push_back(file);
  }
  // The log and shared-memory files first: the database file outlives them.
  for (auto it = present.rbegin(); it != present.rend(); ++it) {
    fs::remove(*it, ec);
    if (ec) throw Error(error_text::io(ec));
  }
  auto writer = open_or("", [&] { return db::open(db_path); });
  auto reader = open_or("", [&] { return db::open_reader(db_path); });
  replace(*state.writer, std::move(writer));
  replace(*state.reader, std::move(reader));
  mark_ready(ctx, db_path);
  return path_text::path_to_text(backup);
}

Json reveal_database_directory_handler(CommandContext& ctx, const Json&) {
  platform::shell::open_path_or_url(database_folder(database_path_of(ctx)).string());
  return nullptr;
}

}  // namespace

std::vector<CommandEntry> db_maintenance_commands() {
  return {
      {"retry_database_startup", CommandMode::Sync, retry_database_startup_handler},
      {"backup_and_rebuild_database", CommandMode::Sync, backup_and_rebuild_database_handler},
      {"reveal_database_directory", CommandMode::Sync, reveal_database_directory_handler},
  };
}

}  // namespace quillora::commands
