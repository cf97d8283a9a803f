// Opening connections to the note database, and the shared DbState.
//
// DbState holds exactly two connections to one database file, the writer and
// the read-only reader, each in its own reference-counted cell behind its own
// mutex, so a task can keep a handle to a cell while the connection inside it
// is replaced. Nothing here locks a cell except swap_connections, which takes
// the writer's mutex first and the reader's second, the order every holder of
// both must use.
//
// Every open turns on extended result codes and a 5 s busy wait before its
// own settings; a failure closes the connection and throws DbError with the
// engine's extended code (the start-up task sorts failures by its primary
// code). db::open also brings the schema up to date and repairs stored note
// paths written in a verbatim form; db::open_reader never creates the file or
// touches the schema.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "db/connection.h"

namespace quillora::db {

inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};
inline constexpr std::chrono::milliseconds kWriterBusyTimeout{8000};
inline constexpr std::chrono::milliseconds kReaderBusyTimeout{750};

struct ConnectionCell {
  explicit ConnectionCell(std::unique_ptr<Connection> conn) : connection(std::move(conn)) {}
  std::mutex mutex;
  std::unique_ptr<Connection> connection;  // guarded by mutex
};

using SharedConnection = std::shared_ptr<ConnectionCell>;

struct DbState {
  SharedConnection writer;
  SharedConnection reader;
};

// DbState over the two in-memory placeholders, as the shell creates it.
DbState make_placeholder_state();

// Replaces both connections in place (writer's mutex first, reader's second);
// the connections taken out are closed at once.
void swap_connections(DbState& state, std::unique_ptr<Connection> writer,
                      std::unique_ptr<Connection> reader);

// The writer: read-write, created when missing, WAL, foreign keys enforced,
// 8 s busy timeout, migrated and repaired.
std::unique_ptr<Connection> open(const std::filesystem::path& db_path);
// The reader: read-only and query-only, 750 ms busy timeout.
std::unique_ptr<Connection> open_reader(const std::filesystem::path& db_path);

// Turns the connection's file mapping of the database on (the writer's and
// the reader's size, none at present) or off. Off, pages are read into the
// page cache only, so a long write pass keeps its memory to the cache's size.
void set_file_mapping(Connection& conn, bool mapped);

// Hands back the page cache pages that no statement holds of each connection
// not in use at the moment (a busy one is skipped, not waited for); false when
// one was skipped. The cache refills as pages are read again; a one-off read
// of the whole library (a scan, a listing) otherwise keeps its full size
// resident.
bool release_idle_caches(DbState& state);

// SQLite's heap in use by every connection of the process, in bytes: page
// caches above all, so a figure far over the resting one means a cache that
// a read or a write has just filled.
std::int64_t heap_in_use();

// The writer without its file mapping for as long as this lives (a long
// write pass: an import, a scan), mapped again at the end. Each change takes
// the cell's mutex; a failure to change it is ignored, the mapping being a
// matter of memory only.
// A null writer is left alone.
class UnmappedWriter {
 public:
  explicit UnmappedWriter(SharedConnection writer);
  ~UnmappedWriter();
  UnmappedWriter(const UnmappedWriter&) = delete;
  UnmappedWriter& operator=(const UnmappedWriter&) = delete;

 private:
  void map(bool mapped);
  SharedConnection writer_;
};

// The busy handler every open installs: waits for a lock held by another
// connection, trying again every millisecond, for at least `timeout`. A short
// poll lets a writer in during the brief gaps a long batched writer leaves
// between its transactions (SQLite's own back-off sleeps up to 100 ms and
// would miss them).
void set_busy_wait(Connection& conn, std::chrono::milliseconds timeout);

std::unique_ptr<Connection> open_placeholder_writer();
std::unique_ptr<Connection> open_placeholder_reader();

// The in-memory pair swapped in while the database files are rebuilt: a full,
// empty schema, and a query-only connection without tables.
std::unique_ptr<Connection> open_memory_database();
std::unique_ptr<Connection> open_memory_reader();

// Rewrites notes.file_path values that carry a verbatim prefix into their
// canonical form; a row whose canonical path already has a row is merged into
// that row (tags copied, duplicate deleted). Begins no transaction when there
// is nothing to repair.
void normalize_verbatim_paths(Connection& conn);

}  // namespace quillora::db
