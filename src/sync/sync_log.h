// The sync log the window lists and the page appends to. Database failures
// throw db::DbError; the caller holds the writer connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/connection.h"

namespace quillora::sync::sync_log {

struct LogRow {
  std::int64_t id = 0;
  std::string file_path;
  std::optional<std::string> remote_path;
  std::string backend;  // "unknown" for a value that is not text
  std::string action;
  std::string status;
  std::optional<std::string> error_message;
  std::optional<std::string> file_hash;
  std::int64_t version = 0;
  std::string created_at;
};
void to_json(Json& j, const LogRow& row);

// Newest first, at most `limit`; target: only that target's rows. A row that
// does not read is left out.
std::vector<LogRow> list(db::Connection& conn, int limit, const std::optional<std::string>& target);

struct NewEntry {
  std::string file_path;
  std::optional<std::string> remote_path;
  std::string backend;
  std::string action;
  std::string status;
  std::optional<std::string> error_message;
  std::optional<std::string> file_hash;
};
// Returns the new row's id.
std::int64_t append(db::Connection& conn, const NewEntry& entry);

void clear(db::Connection& conn);

}  // namespace quillora::sync::sync_log
