// The database health check and compaction.
//
// check_database never checks the live file in place: it copies it through
// the online backup into a "health-snapshot-<uuid>" folder beside it and runs
// a quick integrity check on the copy, reading through a read-only connection
// of its own, so it holds no DbState mutex while copying. A successful full
// check writes a receipt beside the database ("quillora.health.json" for
// "quillora.db"); a repeated check within 7 days of the same file, schema and
// program version is answered from it without a copy. Every failure deletes
// the receipt and throws quillora::Error with the user-facing text.
//
// Compaction (VACUUM) runs on the shared writer only when one is passed, a
// quarter of the pages and at least 64 MiB are free, and the volume has room;
// it only tries the writer's mutex once and never waits for it. At most one
// check runs per process: a second call meanwhile returns a deferred report.
//
// The file identity is the path with the device, inode and (where the file
// system reports it) birth time of the file, so replacing the file by another
// one, even one restored under the same name, gives a new identity while
// writes to the database leave it as it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "db/database.h"

namespace quillora::db::maintenance {

inline constexpr std::int64_t kReceiptMaxAgeSeconds = 604800;  // 7 days
inline constexpr std::uint64_t kCheckSpareBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kVacuumSpareBytes = 512ull * 1024 * 1024;
inline constexpr std::uint64_t kVacuumMinFreeBytes = 64ull * 1024 * 1024;
inline constexpr double kVacuumMinFreeShare = 0.25;
inline constexpr int kCopyPagesPerStep = 1024;
inline constexpr std::chrono::seconds kCopyTimeout{120};
inline constexpr std::chrono::milliseconds kCopyStepPause{2};
inline constexpr std::chrono::milliseconds kCopyBusyPause{20};
inline constexpr const char* kSnapshotPrefix = "health-snapshot-";
inline constexpr const char* kSnapshotFileName = "check.db";

struct DatabaseMaintenanceReport {
  bool integrity_ok = false;
  bool checked = false;
  bool deferred = false;
  std::uint64_t database_bytes = 0;
  std::uint64_t database_bytes_after = 0;
  std::uint64_t wal_bytes_before = 0;
  std::uint64_t wal_bytes_after = 0;
  std::uint64_t free_pages = 0;
  std::uint64_t total_pages = 0;
  bool compacted = false;
  std::optional<std::string> message;
};

// {"integrityOk", "checked", "deferred", "databaseBytes", ..., "message"} in that order.
void to_json(OrderedJson& j, const DatabaseMaintenanceReport& r);

struct Receipt {
  std::string identity;
  std::int64_t schema = 0;
  std::string app_version;
  std::uint64_t checked_at = 0;
};

// Compact JSON, keys in the order identity, schema, app_version, checked_at.
std::string receipt_json(const Receipt& r);
// None unless all four members are present with their types.
std::optional<Receipt> parse_receipt(std::string_view text);

// The database path with its extension replaced by "health.json".
std::filesystem::path receipt_path(const std::filesystem::path& db_path);
// None when the file's metadata cannot be read.
std::optional<std::string> database_identity(const std::filesystem::path& db_path);

// Free bytes of the volume holding a path; none when it cannot be determined.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

// The fixed limits of a check; tests scale them down.
struct CheckLimits {
  std::chrono::seconds copy_timeout = kCopyTimeout;
  int copy_pages_per_step = kCopyPagesPerStep;
  std::uint64_t vacuum_min_free_bytes = kVacuumMinFreeBytes;
  FreeSpaceProbe free_space;  // empty: the volume's real free space
};

// Copies the whole log back into the database and cuts it to nothing: the
// error's text when that fails, or none.
std::optional<std::string> truncate_log(Connection& conn) noexcept;

// writer: the shared writer cell of DbState, only when compaction is wanted.
DatabaseMaintenanceReport check_database(const std::filesystem::path& db_path, bool force,
                                         const SharedConnection& writer,
                                         const CheckLimits& limits = {});

}  // namespace quillora::db::maintenance
