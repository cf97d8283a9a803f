#include "db/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "db/fts_snippet.h"
#include "db/migrations.h"
#include "db/note_paths.h"
#include "db/transaction.h"
#include "platform/fd.h"

namespace quillora::db {

namespace {

constexpr const char* kMemory = ":memory:";

// The writer's and the reader's file mapping (PRAGMA mmap_size) in bytes:
// none. Mapped pages once read stay in the program's resident set on top of
// the two page caches, which bound what reads keep (at 32 MiB a 21,000-note
// library kept 29 MiB of mapped pages; at 256 MiB, 110 MiB).
constexpr long long kFileMappingBytes = 0;

constexpr const char* kWriterPragmas =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA foreign_keys=ON;"
    "PRAGMA synchronous=FULL;"
    "PRAGMA wal_autocheckpoint=1000;"
    "PRAGMA journal_size_limit=33554432;"
    "PRAGMA cache_size=-32768;"
    "PRAGMA temp_store=MEMORY;";

constexpr const char* kReaderPragmas =
    "PRAGMA query_only=ON;"
    "PRAGMA cache_size=-16384;"
    "PRAGMA temp_store=MEMORY;";

// Tried again every millisecond; `count` sleeps have passed, so the wait
// lasts at least the time-out.
int busy_wait(void* timeout_ms, int count) {
  if (count >= static_cast<int>(reinterpret_cast<std::intptr_t>(timeout_ms))) return 0;
  ::usleep(1000);
  return 1;
}

std::unique_ptr<Connection> open_raw(const std::string& target, int flags) {
  return translate_errors([&] {
    auto database = std::make_unique<SQLite::Database>(target, flags);
    sqlite3_extended_result_codes(database->getHandle(), 1);
    auto conn = std::make_unique<Connection>(std::move(database));
    set_busy_wait(*conn, kDefaultBusyTimeout);
    register_snippet_functions(conn->handle());
    return conn;
  });
}

// The flags of the in-memory kinds: read-write, create, URI names, no mutex.
constexpr int memory_flags() {
  return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
}

std::unique_ptr<Connection> open_memory_with(const char* pragmas) {
  auto conn = open_raw(kMemory, memory_flags());
  if (pragmas != nullptr) conn->execute_batch(pragmas);
  return conn;
}

// The database and its -wal and -shm files are the user's alone. A missing
// database is created 0600 before SQLite opens it (SQLite gives the -wal and
// -shm files it creates the database file's mode); group and other bits left
// on older files are cleared. Failures are left for the open to report.
void keep_private(const std::filesystem::path& db_path) {
  (void)platform::open_path(db_path, O_RDONLY | O_CREAT | O_NOFOLLOW, 0600);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = db_path.string() + suffix;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if ((st.st_mode & 077) != 0) ::chmod(file.c_str(), st.st_mode & 0700);
  }
}

}  // namespace

void set_file_mapping(Connection& conn, bool mapped) {
  conn.execute_batch("PRAGMA mmap_size=" + std::to_string(mapped ? kFileMappingBytes : 0) + ";");
}

UnmappedWriter::UnmappedWriter(SharedConnection writer) : writer_(std::move(writer)) { map(false); }

UnmappedWriter::~UnmappedWriter() { map(true); }

void UnmappedWriter::map(bool mapped) {
  if (!writer_) return;
  std::lock_guard lock(writer_->mutex);
  try {
    if (writer_->connection) set_file_mapping(*writer_->connection, mapped);
  } catch (const std::exception& e) {
    // Only how the writer reads its pages differs.
    log::get("quillora_lib::db::database")->warn("Setting the writer's file mapping failed: {}", e.what());
  }
}

bool release_idle_caches(DbState& state) {
  bool all = true;
  for (const SharedConnection& cell : {state.writer, state.reader}) {
    if (!cell) continue;
    std::unique_lock lock(cell->mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      all = false;
    } else if (cell->connection) {
      sqlite3_db_release_memory(cell->connection->handle());
    }
  }
  return all;
}

std::int64_t heap_in_use() { return sqlite3_memory_used(); }

DbState make_placeholder_state() {
  return DbState{std::make_shared<ConnectionCell>(open_placeholder_writer()),
                 std::make_shared<ConnectionCell>(open_placeholder_reader())};
}

void swap_connections(DbState& state, std::unique_ptr<Connection> writer,
                      std::unique_ptr<Connection> reader) {
  std::scoped_lock writer_lock(state.writer->mutex);
  std::scoped_lock reader_lock(state.reader->mutex);
  state.writer->connection = std::move(writer);
  state.reader->connection = std::move(reader);
}

// Created 0600 when missing, with its -wal and -shm files (see keep_private).
std::unique_ptr<Connection> open(const std::filesystem::path& db_path) {
  keep_private(db_path);
  auto conn = open_raw(db_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                             SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX);
  translate_errors([&] {
    set_busy_wait(*conn, kWriterBusyTimeout);
    conn->sqlite().exec(kWriterPragmas);
    set_file_mapping(*conn, true);
  });
  int foreign_keys = translate_errors([&] { return conn->sqlite().execAndGet("PRAGMA foreign_keys").getInt(); });
  if (foreign_keys != 1) throw invalid_query_error();
  migrations::run_migrations(*conn);
  normalize_verbatim_paths(*conn);
  conn->execute_batch("PRAGMA optimize=0x10002;");
  return conn;
}

std::unique_ptr<Connection> open_reader(const std::filesystem::path& db_path) {
  auto conn = open_raw(db_path.string(),
                       SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX);
  translate_errors([&] {
    set_busy_wait(*conn, kReaderBusyTimeout);
    conn->sqlite().exec(kReaderPragmas);
    set_file_mapping(*conn, true);
  });
  return conn;
}

void set_busy_wait(Connection& conn, std::chrono::milliseconds timeout) {
  sqlite3_busy_handler(conn.handle(), busy_wait, reinterpret_cast<void*>(static_cast<std::intptr_t>(timeout.count())));
}

std::unique_ptr<Connection> open_placeholder_writer() { return open_memory_with(nullptr); }

std::unique_ptr<Connection> open_placeholder_reader() {
  return open_memory_with("PRAGMA query_only=ON;");
}

std::unique_ptr<Connection> open_memory_database() {
  auto conn = open_memory_with("PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL;");
  migrations::run_migrations(*conn);
  return conn;
}

std::unique_ptr<Connection> open_memory_reader() {
  return open_memory_with("PRAGMA query_only=ON; PRAGMA temp_store=MEMORY;");
}

void normalize_verbatim_paths(Connection& conn) {
  struct Row {
    std::string id, file_path;
  };
  std::vector<Row> rows = translate_errors([&] {
    std::vector<Row> found;
    SQLite::Statement stmt(conn.sqlite(),
                           // A verbatim prefix starts with two separators of either
                           // kind and "?": four ranges of the file_path index, so
                           // an open reads no rows but the matches ('@' follows '?').
                           "SELECT id, file_path FROM notes WHERE rowid IN ("
                           "SELECT rowid FROM notes WHERE file_path >= '//?' AND file_path < '//@' "
                           "UNION ALL SELECT rowid FROM notes WHERE file_path >= '/\\?' AND file_path < '/\\@' "
                           "UNION ALL SELECT rowid FROM notes WHERE file_path >= '\\/?' AND file_path < '\\/@' "
                           "UNION ALL SELECT rowid FROM notes WHERE file_path >= '\\\\?' AND file_path < '\\\\@') "
                           "AND REPLACE(file_path, '\\', '/') LIKE '//?/%'");
    while (stmt.executeStep()) found.push_back({column_text(stmt, 0), column_text(stmt, 1)});
    return found;
  });
  if (rows.empty()) return;

  Transaction tx(conn);
  translate_errors([&] {
    for (const auto& row : rows) {
      std::string canonical = db::normalize_note_path(row.file_path);
      SQLite::Statement twin(conn.sqlite(),
                             "SELECT id FROM notes WHERE file_path = ?1 AND id <> ?2 LIMIT 1");
      twin.bind(1, canonical);
      twin.bind(2, row.id);
      if (twin.executeStep()) {
        std::string existing = column_text(twin, 0);
        SQLite::Statement copy_tags(conn.sqlite(),
                                    "INSERT OR IGNORE INTO note_tags (note_id, tag_id) "
                                    "SELECT ?1, tag_id FROM note_tags WHERE note_id = ?2");
        copy_tags.bind(1, existing);
        copy_tags.bind(2, row.id);
        copy_tags.exec();
        SQLite::Statement del(conn.sqlite(), "DELETE FROM notes WHERE id = ?1");
        del.bind(1, row.id);
        del.exec();
      } else {
        SQLite::Statement upd(conn.sqlite(), "UPDATE notes SET file_path = ?1 WHERE id = ?2");
        upd.bind(1, canonical);
        upd.bind(2, row.id);
        upd.exec();
      }
    }
  });
  tx.commit();
}

}  // namespace quillora::db
