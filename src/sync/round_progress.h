// RoundProgress: the stored progress of the latest ledger round of one sync
// target, one JSON text per target in sync_round_progress.
//
// The JSON form is one compact object with the seventeen keys in declaration
// order; total and current_path are null when absent. The reader accepts the
// keys in any order, skips unknown keys whatever their value, refuses a key
// given twice, requires the fifteen other keys, reads counters as integers
// 0..4294967295 (no fraction, no exponent) and accepts the array form of
// seventeen values; anything after the value but white space is an error.
//
// The three operations take the writer connection, whose mutex the caller
// holds for the whole call; they take no lock and open no transaction. Their
// failures are db::DbError: the engine's, or a conversion error naming column
// 0 and carrying the JSON reader's text when a stored payload is not a record.
// The table itself is created by the ledger (kCreateTableSql).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace quillora::db {
class Connection;
}

namespace quillora::sync {

inline constexpr std::string_view kCreateRoundProgressTableSql =
    "CREATE TABLE IF NOT EXISTS sync_round_progress(target_id TEXT PRIMARY KEY,payload TEXT NOT NULL);";

inline constexpr std::string_view kRoundRunning = "running";
inline constexpr std::string_view kRoundInterrupted = "interrupted";

struct RoundProgress {
  std::string state;
  std::string phase;
  std::uint32_t processed = 0;
  std::optional<std::uint32_t> total;
  std::uint32_t uploaded_notes = 0;
  std::uint32_t uploaded_resources = 0;
  std::uint32_t downloaded_notes = 0;
  std::uint32_t downloaded_resources = 0;
  std::uint32_t unchanged = 0;
  std::uint32_t deferred = 0;
  std::uint32_t conflicts = 0;
  std::uint32_t failed = 0;
  std::uint32_t recovered = 0;
  std::uint32_t deleted = 0;
  std::optional<std::string> current_path;
  std::string started_at;
  std::string updated_at;

  bool operator==(const RoundProgress&) const = default;
};

void to_json(Json& json, const RoundProgress& progress);
// The compact stored text.
std::string round_progress_payload(const RoundProgress& progress);
// Throws json::ParseError with the reader's text.
RoundProgress parse_round_progress(std::string_view payload);

// Stamps progress.updated_at with the current UTC time, then upserts the payload.
void save_round_progress(db::Connection& conn, std::string_view target_id, RoundProgress& progress);
// nullopt when the target has no row.
std::optional<RoundProgress> load_round_progress(db::Connection& conn, std::string_view target_id);
// "running" (exactly) becomes "interrupted", saved with a new updated_at; a
// target without a record, or in any other state, is left alone.
void mark_round_interrupted(db::Connection& conn, std::string_view target_id);

}  // namespace quillora::sync
