// The first index of a library: every note file written into a database that
// holds no note yet, in one transaction, for the library scan and the
// command line's folder pass.
//
// It writes the rows the incremental scan writes for the same files (note
// row with its knowledge metadata, CJK character rows, backlinks,
// fingerprint), except that every link is resolved after all rows are in.
// Files are read, hashed and parsed on worker threads; only the calling
// thread writes, through a connection of its own to the database file, so
// the shared writer's lock is never taken and every other connection keeps
// reading the last commit (WAL) while the transaction runs; other writers
// wait for it. Inside the transaction the full-text insert triggers and the
// CJK note index are out of the way while the rows go in; then both
// full-text tables are filled once by their 'rebuild', the CJK rows are
// inserted in key order, and the triggers and index are created again from
// their stored text, so the schema is the same when the transaction commits
// and a crash leaves the empty database.
//
// Cancel: no further file is taken; the rows written so far are completed
// and committed, as the incremental scan keeps its finished files. Progress
// goes to the callback after each file whose text was read, on the calling
// thread. A file that cannot be read, or whose row is refused, gets no row
// and no fingerprint.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "index/library_walk.h"

namespace quillora::index {

// Files taken at a time ahead of the writer, and threads that read them.
inline constexpr std::size_t kFirstIndexWindow = 512;
inline constexpr unsigned kFirstIndexMaxReaders = 7;
// The page cache of the first index's connection (KiB, as cache_size takes it).
inline constexpr int kFirstIndexCacheKib = 65536;

struct FirstIndexFile {
  std::string path_text;  // as path_to_text gives it
  std::string rel_path;   // the fingerprint's rel_path
  FileStamp stamp;        // as the walk saw it
};

struct FirstIndexOutcome {
  std::uint32_t indexed = 0;  // note rows written
  bool cancelled = false;
  bool operator==(const FirstIndexOutcome&) const = default;
};

using FirstIndexProgress = std::function<void(std::uint32_t processed, std::uint32_t indexed)>;

// nullopt, with nothing written, when the database file holds a note row or
// a fingerprint under root_key, or cannot be written at once (busy): the
// caller then takes the incremental path. A failure after the transaction
// began rolls it back and also gives nullopt.
std::optional<FirstIndexOutcome> first_index(const std::filesystem::path& db_file,
                                             std::string_view root_key,
                                             const std::vector<FirstIndexFile>& files,
                                             const std::atomic<bool>& cancel,
                                             const FirstIndexProgress& progress);

// The file of the connection's main database; empty for an in-memory one.
std::filesystem::path database_file(db::Connection& conn);

}  // namespace quillora::index
