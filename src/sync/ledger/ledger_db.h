// Ledger database access: the writer connection of DbState under its mutex,
// with the ledger's three failure texts.
//
// with_writer runs fn(conn) holding the writer mutex for the whole call and
// turns any std::exception fn throws (SQLite, the database layer's
// conversions, query_one's "Query returned no rows") into kDbFailedPrefix and
// its text. The caller must not hold the writer mutex already.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "db/connection.h"
#include "db/database.h"
#include "db/transaction.h"
#include "sync/engine/round_context.h"

namespace quillora::sync::ledger {

template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::string_view kDbUnavailable = "同步数据库不可用";
inline constexpr std::string_view kDbLockUnavailable = "同步数据库锁不可用";
inline constexpr std::string_view kDbFailedPrefix = "保存同步状态失败: ";
inline constexpr std::string_view kNoRows = "Query returned no rows";

inline std::string db_failure(std::string_view what) { return std::string(kDbFailedPrefix) + std::string(what); }

template <class Fn>
auto with_writer(const RoundContext& ctx, Fn&& fn) -> Result<std::invoke_result_t<Fn&, db::Connection&>> {
  using T = std::invoke_result_t<Fn&, db::Connection&>;
  if (!ctx.db || !ctx.db->writer) return std::unexpected(std::string(kDbUnavailable));
  std::lock_guard lock(ctx.db->writer->mutex);
  if (!ctx.db->writer->connection) return std::unexpected(std::string(kDbUnavailable));
  try {
    if constexpr (std::is_void_v<T>) {
      fn(*ctx.db->writer->connection);
      return {};
    } else {
      return fn(*ctx.db->writer->connection);
    }
  } catch (const std::exception& e) {
    return std::unexpected(db_failure(e.what()));
  }
}

// with_writer for the round's own bookkeeping rows (baselines, settled
// conflicts, cached events, index rows of synced files): their commits are not
// flushed one by one (db::UnflushedCommits); the round's flushed progress
// saves, every batch and at the end, make them durable. A power loss in
// between loses rows the next round derives again, never a file: a written
// file is flushed before its rows are written.
template <class Fn>
auto with_writer_unflushed(const RoundContext& ctx, Fn&& fn) {
  return with_writer(ctx, [&](db::Connection& conn) {
    db::UnflushedCommits unflushed(conn);
    return fn(conn);
  });
}

// Steps the statement once; throws kNoRows when it yields nothing.
inline void step_one(SQLite::Statement& stmt) {
  if (!stmt.executeStep()) throw std::runtime_error(std::string(kNoRows));
}

}  // namespace quillora::sync::ledger
