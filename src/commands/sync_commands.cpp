#include "commands/sync_commands.h"

#include <cstdint>
#include <limits>

#include "access/path_policy.h"
#include "commands/cloud_auth_commands.h"
#include "core/error.h"
#include "db/connection.h"
#include "db/database.h"
#include "lock/secret.h"
#include "shell/command_args.h"
#include "sync/engine/legacy_state.h"
#include "sync/ledger/status.h"
#include "sync/local_operation.h"
#include "sync/watcher_control.h"
#include "sync/webdav.h"

namespace quillora::commands {
namespace {

using shell::CommandContext;
using shell::CommandEntry;
using shell::CommandMode;
using shell::optional_arg;
namespace engine = sync::engine;
namespace ledger = sync::ledger;

constexpr std::uint32_t kDefaultAuditLimit = 30;

std::string optional_text(const CommandContext& ctx, const Json& args, std::string_view key,
                          std::string_view fallback = "") {
  return optional_arg<std::string>(ctx, args, key).value_or(std::string(fallback));
}

template <class T>
T value_or_throw(ledger::Result<T> outcome) {
  if (!outcome) throw Error(std::move(outcome.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*outcome);
}

// ---- status ----

std::optional<std::string> query_text(db::Connection& conn, const std::string& sql) {
  try {
    auto st = conn.prepare_cached(sql);
    if (!st->executeStep()) return std::nullopt;
    return db::column_text_or_null(*st, 0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::uint32_t query_count(db::Connection& conn, const std::string& sql) {
  try {
    auto st = conn.prepare_cached(sql);
    if (!st->executeStep()) return 0;
    const std::int64_t n = db::column_int64(*st, 0);
    if (n < 0) return 0;
    return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(n);
  } catch (const std::exception&) {
    return 0;
  }
}

// The legacy protocol's block over the whole database.
Json legacy_status(const sync::RoundContext& ctx) {
  const std::string device_id = engine::load_or_create_device_id(ctx);
  if (!ctx.db || !ctx.db->writer) throw Error(std::string(engine::kDbStateUnavailable));
  std::lock_guard lock(ctx.db->writer->mutex);
  if (!ctx.db->writer->connection) throw Error(std::string(engine::kDbStateUnavailable));
  db::Connection& conn = *ctx.db->writer->connection;
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  const auto last_success =
      query_text(conn, "SELECT created_at FROM sync_log WHERE status = 'success' ORDER BY id DESC LIMIT 1");
  const auto last_error = query_text(
      conn, "SELECT error_message FROM sync_log WHERE status = 'failed' AND error_message IS NOT NULL "
            "ORDER BY id DESC LIMIT 1");
  Json out = Json::object();
  out["device_id"] = device_id;
  out["tracked_files"] = query_count(conn, "SELECT COUNT(*) FROM sync_state");
  out["successful_operations"] = query_count(conn, "SELECT COUNT(*) FROM sync_log WHERE status = 'success'");
  out["failed_operations"] = query_count(conn, "SELECT COUNT(*) FROM sync_log WHERE status = 'failed'");
  out["pending_conflicts"] = query_count(conn, "SELECT COUNT(*) FROM sync_conflicts WHERE resolution = 'pending'");
  out["last_success_at"] = opt(last_success);
  out["last_error"] = opt(last_error);
  return out;
}

Json get_sync_v3_status(CommandContext& ctx, const Json& args) {
  const auto backend = optional_arg<std::string>(ctx, args, "backend");
  const std::string local_path = optional_text(ctx, args, "localPath");
  const std::string remote_url = optional_text(ctx, args, "remoteUrl");
  const std::string username = optional_text(ctx, args, "username");
  const sync::RoundContext rc = sync_round_context(ctx.app);
  if (!backend || *backend == "onedrive") return legacy_status(rc);

  std::optional<std::string> identity;
  if (*backend == "webdav") {
    // The password plays no part in the identity; nothing is sent.
    const sync::webdav::WebDavClient client(remote_url, username, "");
    if (auto found = sync::webdav::webdav_remote_identity(client)) identity = std::move(*found);
  } else {
    identity = secret::cached_baidu_identity();
  }
  return Json(value_or_throw(
      ledger::load_target_status(rc, *backend, local_path, identity.value_or(std::string()))));
}

// ---- audit ----

constexpr const char* kAuditSql =
    "SELECT printf('sync-log-%d', id), "
    "COALESCE((SELECT value FROM sync_v3_meta WHERE key = 'device_id'), ''), "
    "id, file_path, action, status, created_at, error_message FROM sync_log "
    "WHERE ?2 IS NULL OR (target_id = ?2 AND target_id <> '') ORDER BY id DESC LIMIT ?1";

Json list_sync_v3_event_audit(CommandContext& ctx, const Json& args) {
  const std::uint32_t limit = optional_arg<std::uint32_t>(ctx, args, "limit").value_or(kDefaultAuditLimit);
  const auto target_id = optional_arg<std::string>(ctx, args, "targetId");
  const sync::RoundContext rc = sync_round_context(ctx.app);
  if (!rc.db || !rc.db->writer) throw Error(std::string(engine::kDbStateUnavailable));
  std::lock_guard lock(rc.db->writer->mutex);
  if (!rc.db->writer->connection) throw Error(std::string(engine::kDbStateUnavailable));
  Json rows = Json::array();
  try {
    auto st = rc.db->writer->connection->prepare_cached(kAuditSql);
    st->bind(1, static_cast<std::int64_t>(limit));
    if (target_id) {
      st->bind(2, *target_id);
    } else {
      st->bind(2);
    }
    while (st->executeStep()) {
      const std::int64_t id = db::column_int64(*st, 2);
      if (id < 0) throw Error("invalid sync_log id: " + std::to_string(id));
      rows.push_back(Json(engine::make_sync_event_audit_row(id, db::column_text(*st, 1), db::column_text(*st, 3),
                                                            db::column_text(*st, 4), db::column_text(*st, 5),
                                                            db::column_text(*st, 6),
                                                            db::column_text_or_null(*st, 7))));
    }
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  return rows;
}

// ---- reset ----

Json reset_all_sync_data(CommandContext& ctx, const Json& args) {
  const std::string target_id = optional_text(ctx, args, "targetId");
  auto permit = sync::local_operation::try_acquire_round_permit();
  if (!permit) throw Error(std::string(kResetBusy));
  sync::watcher_control::stop_active_watcher(ctx.app.sync_state);
  value_or_throw(ledger::reset_target_baselines(sync_round_context(ctx.app), target_id));
  ctx.emit(kSyncConfigChanged, nullptr);
  return nullptr;
}

}  // namespace

sync::RoundContext sync_round_context(shell::AppState& app) {
  sync::RoundContext rc;
  rc.db = app.db;
  rc.notes_root = [&app]() -> std::optional<std::filesystem::path> {
    const auto policy = app.policy.load();
    return policy ? policy->trusted_root() : std::nullopt;
  };
  return rc;
}

std::vector<CommandEntry> sync_commands() {
  return {
      {"get_sync_v3_status", CommandMode::Sync, get_sync_v3_status},
      {"list_sync_v3_event_audit", CommandMode::Sync, list_sync_v3_event_audit},
      {"reset_all_sync_data", CommandMode::Async, reset_all_sync_data},
  };
}

}  // namespace quillora::commands
