#include "handover/cli_database.h"

#include <sqlite3.h>

#include <exception>
#include <filesystem>
#include <memory>

#include "core/error.h"
#include "core/log.h"
#include "db/database.h"
#include "db/maintenance.h"
#include "db/transaction.h"
#include "handover/app_data.h"
#include "handover/note_file_text.h"
#include "platform/dirs.h"

namespace quillora::handover {

namespace fs = std::filesystem;

namespace {

// One transaction: a single durable commit proves the database takes writes.
constexpr std::string_view kWriteProbe =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS cli_write_probe (id INTEGER PRIMARY KEY);"
    "INSERT INTO cli_write_probe DEFAULT VALUES;"
    "DELETE FROM cli_write_probe;"
    "COMMIT;";

constexpr std::string_view kWholeFileMapping = "PRAGMA mmap_size=68719476736;";

// A verb leaves a log of up to this many bytes behind at its close instead of
// copying it into the database: its commits are already durable in the log,
// and the next process reads a log this small back in well under a
// millisecond. A larger log is copied back and cut at the close.
constexpr std::uintmax_t kKeptLogBytes = std::uintmax_t{1} << 20;

// Closes a command-line connection: the log is checkpointed and truncated
// only once it has grown past kKeptLogBytes.
void close_cli_database(db::Connection* conn, const fs::path& db_path) {
  std::error_code ec;
  const std::uintmax_t log_bytes = fs::file_size(db_path.string() + "-wal", ec);
  if (!ec && log_bytes > kKeptLogBytes) {
    if (const auto held = db::maintenance::truncate_log(*conn)) {
      // Another connection holds the log; its own close or a later verb copies it back.
      log::get("quillora_lib::handover::note_ops")->debug("The log was left for later: {}", *held);
    }
  }
  delete conn;
}

struct ScopedConnection {
  bool active = false;
  fs::path db_path;
  std::shared_ptr<db::Connection> conn;
};

thread_local ScopedConnection scoped;

}  // namespace

CliDatabaseScope::CliDatabaseScope() { scoped = ScopedConnection{true, {}, nullptr}; }

CliDatabaseScope::~CliDatabaseScope() { scoped = ScopedConnection{}; }

std::shared_ptr<db::Connection> open_cli_database() {
  const fs::path data = app_data_dir();
  platform::dirs::ensure_private_dir(data);
  const fs::path db_path = data / kDatabaseFile;
  if (scoped.active && scoped.conn && scoped.db_path == db_path) return scoped.conn;
  std::shared_ptr<db::Connection> conn(db::open(db_path).release(),
                                       [db_path](db::Connection* c) { close_cli_database(c, db_path); });
  sqlite3_db_config(conn->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  try {
    // The probe's rows are gone once it commits: nothing of it needs to
    // reach the disk before the verb's own commits, which flush it too.
    db::UnflushedCommits unflushed(*conn);
    conn->execute_batch(std::string(kWriteProbe));
  } catch (const std::exception&) {
    conn.reset();
    throw Error(std::string(kNotWritable) + path_text(db_path));
  }
  // A verb's reads (the stored fingerprints above all, which lie past the
  // notes) go through the mapping, not a copy into an allocated page each:
  // the whole file is mapped, as far as the engine allows.
  conn->execute_batch(std::string(kWholeFileMapping));
  if (scoped.active) scoped = ScopedConnection{true, db_path, conn};
  return conn;
}

}  // namespace quillora::handover
