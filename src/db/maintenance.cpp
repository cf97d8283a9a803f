/*
 * Checks a database by copying it page by page into a temporary folder and running SQLite's quick
 * check on the copy, then optionally compacts the live file. check_database admits one run at a
 * time and hands it to run_check, which decides whether an earlier receipt still holds, checks,
 * measures, compacts when given a writer, and records a new receipt. The file's identity is taken
 * at the start and compared again later, so a result is not recorded for a file that was swapped
 * meanwhile. A failed run removes the receipt and reaches the caller as quillora::Error.
 */
#include "db/maintenance.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/error_text.h"
#include "core/log.h"
#include "core/uuid.h"
#include "core/version.h"
#include "db/transaction.h"
#include "platform/disk_space.h"

namespace quillora::db::maintenance {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "quillora_lib::db::maintenance";

// One flag for the whole process, not one per file: while one database is being checked, a request
// for another is deferred too.
std::atomic<bool> g_check_running{false};

// Sums and products of sizes stop at the maximum, so a huge size fails a free-space test where a
// wrapped one could pass it. Subtracting from the maximum keeps the test itself from overflowing.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // The zero test guards the division. With a = 2 and b = 2^63, the maximum divided by 2 is 2^63 -
  // 1, which is less than b, so the result is the maximum.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

// A file that is missing or cannot be read counts as 0 bytes, which suits a log file that need not
// exist.
std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// The suffix follows the full name, so "notes.db" gives "notes.db-wal"; replacing the extension
// would miss SQLite's file.
fs::path wal_path(const fs::path& db_path) { return fs::path(db_path.native() + "-wal"); }

// No value means the space is unknown. full_integrity_check goes ahead in that case, while compact
// refuses.
std::optional<std::uint64_t> real_free_space(const fs::path& p) {
  try {
    return platform::disk_space::available_bytes(p);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::uint64_t pragma_u64(Connection& conn, const char* sql) {
  return translate_errors([&] {
    auto value = conn.sqlite().execAndGet(sql).getInt64();
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
  });
}

[[noreturn]] void fail(const std::string& text) { throw quillora::Error(text); }

std::string text_of(const std::exception& e) { return e.what(); }

// The copy folder; releasing it closes the copy and removes the folder.
class HealthSnapshot {
 public:
  // Only stores the path; full_integrity_check creates the folder afterwards, so cleanup has to
  // cope with a folder that was never made.
  explicit HealthSnapshot(fs::path dir) : dir_(std::move(dir)) {}
  ~HealthSnapshot() { release(); }
  HealthSnapshot(const HealthSnapshot&) = delete;
  HealthSnapshot& operator=(const HealthSnapshot&) = delete;

  const fs::path& dir() const { return dir_; }
  std::unique_ptr<SQLite::Database> copy;

  void close() { copy.reset(); }

  // Removes the folder now; the error is the caller's to report.
  std::error_code remove_now() {
    close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    // Set only on success, so that after a failure the destructor tries the removal once more.
    if (!ec) removed_ = true;
    return ec;
  }

 private:
  // Runs from the destructor, so it uses the non-throwing filesystem calls and can only log a
  // failure. The copy is closed before its file is deleted.
  void release() {
    close();
    if (removed_) return;
    std::error_code ec;
    if (!fs::exists(dir_, ec)) return;
    fs::remove_all(dir_, ec);
    if (ec) {
      log::get(kLogTarget)->warn("Cannot clean database health snapshot: {}", error_text::io(ec));
    }
  }

  fs::path dir_;
  bool removed_ = false;
};

// Reports the current file size as both before and after, because no work was done.
DatabaseMaintenanceReport deferred_report(const fs::path& db_path) {
  DatabaseMaintenanceReport report;
  report.deferred = true;
  report.database_bytes = file_size_or_zero(db_path);
  report.database_bytes_after = report.database_bytes;
  return report;
}

// A receipt counts only for the same file, schema version and app version, and only while its age
// is below the maximum. The caller has already ruled out a negative now.
bool receipt_honoured(const std::optional<Receipt>& receipt, const std::optional<std::string>& identity,
                      std::int64_t schema, std::int64_t now) {
  if (!receipt || !identity) return false;
  if (receipt->identity != *identity || receipt->schema != schema) return false;
  if (receipt->app_version != app_version()) return false;
  auto checked_at = receipt->checked_at;
  auto now_u = static_cast<std::uint64_t>(now);
  // A receipt dated in the future, as after the clock was set back, is refused: with checked_at
  // 1000 and now 900 the first test fails before the unsigned subtraction could wrap.
  return now_u >= checked_at && now_u - checked_at < static_cast<std::uint64_t>(kReceiptMaxAgeSeconds);
}

void copy_into_snapshot(Connection& checker, HealthSnapshot& snapshot, const CheckLimits& limits) {
  // A read snapshot held over the whole copy; dropping it rolls it back.
  std::optional<Transaction> read;
  try {
    read.emplace(checker, TransactionKind::read);
    checker.sqlite().execAndGet("PRAGMA schema_version");
  } catch (const DbError& e) {
    fail(e.what());
  } catch (const SQLite::Exception& e) {
    fail(error_text::sqlite(e));
  }
  sqlite3* dest = snapshot.copy->getHandle();
  sqlite3_backup* backup = sqlite3_backup_init(dest, "main", checker.handle(), "main");
  // sqlite3_backup_init leaves its error in the destination connection, so code and text are read
  // from there.
  if (backup == nullptr) fail(error_text::sqlite(sqlite3_extended_errcode(dest), sqlite3_errmsg(dest)));
  // Finishes the backup on each exit by exception. Being local to this function, it does so before
  // the caller's snapshot closes the destination, which must not be closed with a backup still
  // open.
  struct BackupGuard {
    sqlite3_backup* b;
    ~BackupGuard() {
      if (b) sqlite3_backup_finish(b);
    }
  } guard{backup};

  const auto started = std::chrono::steady_clock::now();
  while (true) {
    // Checked before each step, so time spent waiting on locks counts as well; a step already
    // under way is not cut short.
    if (std::chrono::steady_clock::now() - started > limits.copy_timeout) {
      fail("数据库检查副本准备超时，请稍后重试");
    }
    int rc = sqlite3_backup_step(backup, limits.copy_pages_per_step);
    // SQLITE_OK means that pages are still left to copy; the end is SQLITE_DONE.
    if (rc == SQLITE_OK) {
      std::this_thread::sleep_for(kCopyStepPause);
    } else if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) {
      // Lock conflicts are retried until the timeout. The mask reduces an extended code to its
      // primary one: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
      std::this_thread::sleep_for(kCopyBusyPause);
    } else if (rc == SQLITE_DONE) {
      break;
    } else {
      fail("数据库检查副本准备失败: " + error_text::sqlite(rc, sqlite3_errmsg(dest)));
    }
  }
  int rc = sqlite3_backup_finish(backup);
  // The finish call has freed the handle, so the guard must not finish it a second time, even when
  // the result is an error.
  guard.b = nullptr;
  if (rc != SQLITE_OK) fail(error_text::sqlite(rc, sqlite3_errmsg(dest)));
  try {
    read->commit();
  } catch (const DbError& e) {
    fail(e.what());
  }
}

// Copies the database and checks the copy; fails with the check's texts.
void full_integrity_check(const fs::path& db_path, Connection& checker, const CheckLimits& limits,
                          const FreeSpaceProbe& free_space) {
  std::uint64_t page_count = 0;
  std::uint64_t page_size = 0;
  try {
    page_count = pragma_u64(checker, "PRAGMA page_count");
    page_size = pragma_u64(checker, "PRAGMA page_size");
  } catch (const DbError& e) {
    fail(e.what());
  }
  fs::path folder = db_path.parent_path();
  auto free = free_space(folder.empty() ? fs::path(".") : folder);
  // The copy needs about the full database size: 1000 pages of 4096 bytes ask for 4,096,000 bytes
  // plus the spare amount.
  if (free && *free < saturating_add(saturating_mul(page_count, page_size), kCheckSpareBytes)) {
    fail("磁盘余量不足，暂未完成数据库检查；笔记仍可正常使用");
  }
  // A bare file name such as "notes.db" has no parent folder and is refused, since the copy's
  // folder is built from that parent.
  if (folder.empty()) fail("数据库路径无效");

  // The copy lies beside the database, on the folder whose free space was measured, and a new UUID
  // keeps runs apart. The object exists before the folder does, so any failure from here on cleans
  // up.
  HealthSnapshot snapshot(folder / (std::string(kSnapshotPrefix) + uuid::new_v4()));
  std::error_code ec;
  fs::create_directories(snapshot.dir(), ec);
  if (ec) fail("无法创建数据库检查副本: " + error_text::io(ec));
  try {
    snapshot.copy = std::make_unique<SQLite::Database>(
        (snapshot.dir() / kSnapshotFileName).string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  } catch (const SQLite::Exception& e) {
    fail("无法打开数据库检查副本: " + error_text::sqlite(e));
  }
  copy_into_snapshot(checker, snapshot, limits);

  std::string result;
  try {
    // The argument 1 stops at the first problem; a sound copy gives the single row "ok". If no row
    // comes, result stays empty and fails the test below. The statement ends with this block,
    // before the copy is closed.
    SQLite::Statement check(*snapshot.copy, "PRAGMA quick_check(1)");
    if (check.executeStep()) result = check.getColumn(0).getString();
  } catch (const SQLite::Exception& e) {
    fail("数据库完整性检查失败: " + error_text::sqlite(e));
  }
  if (result != "ok") fail("数据库完整性检查未通过: " + result);
  // Removed here and not left to the destructor, so that a failed cleanup fails the check instead
  // of only being logged.
  if (auto err = snapshot.remove_now()) {
    fail("数据库检查完成，但临时副本清理失败: " + error_text::io(err));
  }
}

void compact(const fs::path& db_path, const SharedConnection& writer, const std::optional<std::string>& identity,
             const CheckLimits& limits, const FreeSpaceProbe& free_space, std::uint64_t page_size,
             DatabaseMaintenanceReport& report) {
  std::uint64_t free_bytes = saturating_mul(report.free_pages, page_size);
  // The zero test comes first to avoid dividing by zero. Both the share and the byte amount must
  // be large enough: 100 free pages of 1000 are a share of 0.1 and, at 4096 bytes each, 409,600
  // bytes.
  if (report.total_pages == 0 ||
      static_cast<double>(report.free_pages) / static_cast<double>(report.total_pages) < kVacuumMinFreeShare ||
      free_bytes < limits.vacuum_min_free_bytes) {
    report.message = "数据库检查通过，暂不需要整理空间";
    return;
  }
  fs::path folder = db_path.parent_path();
  auto free = free_space(folder.empty() ? fs::path(".") : folder);
  if (!free) fail("当前平台无法确认磁盘余量，未整理数据库");
  // VACUUM rebuilds the database through a temporary copy, so room for the whole file is asked
  // for, not just for the part to be freed.
  if (*free < saturating_add(report.database_bytes, kVacuumSpareBytes)) fail("磁盘余量不足，未整理数据库");

  // Does not wait for the writer: if another thread holds it, the run fails at once. The lock is
  // then kept until the function returns, covering the identity test, the VACUUM and the
  // checkpoint.
  std::unique_lock lock(writer->mutex, std::try_to_lock);
  if (!lock.owns_lock() || !writer->connection) fail("数据库正在使用，请稍后再整理空间");
  if (database_identity(db_path) != identity) fail("数据库已替换，请重新检查后再整理空间");
  Connection& conn = *writer->connection;
  try {
    conn.sqlite().exec("VACUUM;");
  } catch (const SQLite::Exception& e) {
    fail("数据库空间整理失败: " + error_text::sqlite(e));
  }
  // In WAL mode the rebuilt pages first land in the log, and the checkpoint moves them into the
  // main file, so the sizes are measured after it. A passive checkpoint does not wait for readers,
  // and its failure does not undo the compaction.
  conn.sqlite().tryExec("PRAGMA wal_checkpoint(PASSIVE);");
  report.database_bytes_after = file_size_or_zero(db_path);
  report.wal_bytes_after = file_size_or_zero(wal_path(db_path));
  report.message = "数据库空间整理完成";
  report.compacted = true;
}

void write_receipt(const fs::path& db_path, const Receipt& receipt) {
  std::string body = receipt_json(receipt);
  std::ofstream out(receipt_path(db_path), std::ios::binary | std::ios::trunc);
  out << body;
  out.flush();
  // A failed open, write or flush all leave the stream in error, so one test covers them. Losing
  // the receipt is only logged, as the cost is another full check next time.
  if (!out) {
    log::get(kLogTarget)->warn("Cannot persist database check receipt: {}", error_text::io_errno(errno));
  }
}

DatabaseMaintenanceReport run_check(const fs::path& db_path, bool force, const SharedConnection& writer,
                                    const CheckLimits& limits) {
  const FreeSpaceProbe free_space = limits.free_space ? limits.free_space : FreeSpaceProbe(real_free_space);
  std::unique_ptr<Connection> checker;
  try {
    checker = open_reader(db_path);
  } catch (const std::exception& e) {
    fail("无法打开数据库检查连接: " + text_of(e));
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (now < 0) fail("系统时间无效");
  // The reference value for the later comparisons, taken before the schema is read and the copy is
  // made.
  const auto identity = database_identity(db_path);

  std::int64_t schema = 0;
  try {
    schema = translate_errors([&] {
      // MAX over an empty table still gives one row, holding NULL, which reads as 0.
      SQLite::Statement stmt(checker->sqlite(), "SELECT MAX(version) FROM _migrations");
      return stmt.executeStep() ? stmt.getColumn(0).getInt64() : std::int64_t{0};
    });
  } catch (const DbError& e) {
    fail(e.what());
  }

  std::optional<Receipt> receipt;
  {
    std::ifstream in(receipt_path(db_path), std::ios::binary);
    if (in) {
      std::stringstream buffer;
      buffer << in.rdbuf();
      receipt = parse_receipt(buffer.str());
    }
  }

  DatabaseMaintenanceReport report;
  report.integrity_ok = true;
  // A writer asks for compaction, and that must follow a fresh check, so a receipt is not accepted
  // then, nor when the check is forced.
  const bool honoured = !force && !writer && receipt_honoured(receipt, identity, schema, now);
  if (!honoured) {
    std::error_code ignored;
    // Removed before the check begins, so a process that dies midway leaves no receipt from an
    // earlier success.
    fs::remove(receipt_path(db_path), ignored);
    full_integrity_check(db_path, *checker, limits, free_space);
    report.checked = true;
  }

  std::uint64_t page_size = 0;
  report.database_bytes = file_size_or_zero(db_path);
  try {
    report.free_pages = pragma_u64(*checker, "PRAGMA freelist_count");
    report.total_pages = pragma_u64(*checker, "PRAGMA page_count");
    page_size = pragma_u64(*checker, "PRAGMA page_size");
  } catch (const DbError& e) {
    fail(e.what());
  }
  report.wal_bytes_before = file_size_or_zero(wal_path(db_path));
  report.wal_bytes_after = report.wal_bytes_before;
  report.database_bytes_after = report.database_bytes;
  // The reader is closed before compact works on the same file.
  checker.reset();

  if (database_identity(db_path) != identity) fail("数据库已替换，本次检查结果未记录，请重新检查");
  if (writer) compact(db_path, writer, identity, limits, free_space, page_size, report);

  // An honoured receipt is not rewritten, so its age keeps counting from the last real check and
  // repeated calls cannot extend it. The identity is compared again because compaction may have
  // taken time.
  if (report.checked) {
    auto latest = database_identity(db_path);
    if (latest != identity) fail("数据库已替换，本次检查结果未记录，请重新检查");
    // Without an identity no receipt is written; receipt_honoured could not match one.
    if (latest) {
      write_receipt(db_path, Receipt{*latest, schema, std::string(app_version()),
                                     static_cast<std::uint64_t>(now)});
    }
  }
  return report;
}

}  // namespace

// A missing message becomes null, so the key is present in each report.
void to_json(OrderedJson& j, const DatabaseMaintenanceReport& r) {
  j = OrderedJson::object();
  j["integrityOk"] = r.integrity_ok;
  j["checked"] = r.checked;
  j["deferred"] = r.deferred;
  j["databaseBytes"] = r.database_bytes;
  j["databaseBytesAfter"] = r.database_bytes_after;
  j["walBytesBefore"] = r.wal_bytes_before;
  j["walBytesAfter"] = r.wal_bytes_after;
  j["freePages"] = r.free_pages;
  j["totalPages"] = r.total_pages;
  j["compacted"] = r.compacted;
  j["message"] = r.message ? OrderedJson(*r.message) : OrderedJson(nullptr);
}

std::string receipt_json(const Receipt& r) {
  OrderedJson j = OrderedJson::object();
  j["identity"] = r.identity;
  j["schema"] = r.schema;
  j["app_version"] = r.app_version;
  j["checked_at"] = r.checked_at;
  return j.dump();
}

// Broken JSON, a missing key or a wrong type all give no receipt, which leads to a full check and
// not to an error. The keys must match those receipt_json writes.
std::optional<Receipt> parse_receipt(std::string_view text) {
  try {
    using namespace quillora::json;
    Json j = parse_strict(text);
    if (!j.is_object()) return std::nullopt;
    return Receipt{get_string(j, "identity"), get_i64(j, "schema"), get_string(j, "app_version"),
                   get_u64(j, "checked_at")};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

fs::path receipt_path(const fs::path& db_path) {
  fs::path p = db_path;
  // Replaces the extension, so "notes.db" gives "notes.health.json". Files that differ only in
  // extension share this name, but the path inside the identity tells their receipts apart.
  p.replace_extension("health.json");
  return p;
}

// Joins path, device, inode and creation time, as in "/n/a.db:8.1.42" followed by seconds and
// nanoseconds. No value means that the file's status could not be read.
std::optional<std::string> database_identity(const fs::path& db_path) {
  struct statx stx {};
  if (statx(AT_FDCWD, db_path.c_str(), 0, STATX_INO | STATX_BTIME, &stx) != 0) return std::nullopt;
  std::string id = db_path.string() + ":" + std::to_string(stx.stx_dev_major) + "." +
                   std::to_string(stx.stx_dev_minor) + "." + std::to_string(stx.stx_ino);
  // Not every file system records a creation time, so the mask is asked first. Where present, it
  // tells a new file from an old one whose inode number was reused.
  if (stx.stx_mask & STATX_BTIME) {
    id += "." + std::to_string(stx.stx_btime.tv_sec) + "." + std::to_string(stx.stx_btime.tv_nsec);
  }
  return id;
}

DatabaseMaintenanceReport check_database(const fs::path& db_path, bool force, const SharedConnection& writer,
                                         const CheckLimits& limits) {
  bool expected = false;
  // Returns before ClearFlag exists, so a deferred call cannot clear the flag of the run in
  // progress.
  if (!g_check_running.compare_exchange_strong(expected, true)) return deferred_report(db_path);
  struct ClearFlag {
    ~ClearFlag() { g_check_running.store(false); }
  } clear_flag;
  try {
    return run_check(db_path, force, writer, limits);
  } catch (const std::exception& e) {
    std::error_code ignored;
    // A failed run must not leave a receipt that vouches for the file. An error in the removal is
    // ignored so that the original text reaches the caller.
    fs::remove(receipt_path(db_path), ignored);
    throw quillora::Error(e.what());
  }
}

// Returns the error text, or nothing when the statement ran. TRUNCATE also cuts the log file to
// zero bytes once its pages are in the database.
std::optional<std::string> truncate_log(Connection& conn) noexcept {
  try {
    conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
    return std::nullopt;
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace quillora::db::maintenance
