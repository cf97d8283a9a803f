// The first index of a library: every note file written into a database that
// holds no note yet, for the library scan and the command line's folder pass.
//
// It writes the rows the incremental scan writes for the same files (note
// row with its knowledge metadata, CJK character rows, backlinks,
// fingerprint), except that every link is resolved after all rows are in.
// Files are read, hashed and parsed on worker threads; only the calling
// thread writes, through a connection of its own to the database file, so
// the shared writer's lock is never taken. The rows go in short
// transactions (at most kFirstIndexBatchFiles files or kFirstIndexBatchTime
// each, then a pause of kFirstIndexBatchGap), so other writers, in this
// process or another, get the lock between two of them. Note rows go in many
// to a statement; within a batch the full-text insert triggers are set aside
// and the batch's rows go into both full-text tables at its end, the
// triggers back before it commits. The notes get random ids in ascending
// order, so the indexes keyed by note id grow at their end. The batches
// commit without waiting for the disk and are copied into the database
// file together each time the log reaches kFirstIndexWalBytes, the log
// truncated past twice that and at the end; the last batch
// commits durably. The CJK rows of every note (note by note), then links and
// fingerprints follow in batches of the same kind once every row is in; a
// file gets its fingerprint last, so a pass stopped anywhere (killed, a
// failed batch) leaves rows the next scan writes again, never a fingerprint
// that hides a missing CJK row or link.
//
// Cancel: no further file is taken; the links and fingerprints of the rows
// written so far are written, as the incremental scan keeps its finished
// files. Progress goes to the callback after each readable file, on the calling
// thread. A file that cannot be read, or whose row is refused, gets no row
// and no fingerprint.
#pragma once

#include <atomic>
#include <chrono>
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
// The page cache of the first index's connection (KiB, as cache_size takes
// it): the most of the pass's memory once it fills, at a few thousand notes.
// The command line's pass takes the smaller one, for its memory's sake: the
// CJK rows' batches then spill pages and take longer at 80,000 notes.
inline constexpr int kFirstIndexCacheKib = 65536;
inline constexpr int kFirstIndexSmallCacheKib = 32768;
// One transaction of the pass: files at most, time at most, and the pause
// after its commit in which a waiting writer takes the lock (the busy
// handler of db::set_busy_wait tries every millisecond).
inline constexpr std::size_t kFirstIndexBatchFiles = 1024;
inline constexpr std::chrono::milliseconds kFirstIndexBatchTime{300};
inline constexpr std::chrono::milliseconds kFirstIndexBatchGap{4};
// The write-ahead log at which a batch's commit copies it into the database
// file (at twice it, truncates it).
inline constexpr std::int64_t kFirstIndexWalBytes = 64 << 20;

// Views into text the caller keeps until the pass returns.
struct FirstIndexFile {
  std::string_view path_text;  // as path_to_text gives it
  std::string_view rel_path;   // the fingerprint's rel_path
  FileStamp stamp;             // as the walk saw it
};

struct FirstIndexOutcome {
  std::uint32_t indexed = 0;  // note rows written
  bool cancelled = false;
  bool operator==(const FirstIndexOutcome&) const = default;
};

using FirstIndexProgress = std::function<void(std::uint32_t processed, std::uint32_t indexed)>;

// nullopt, with nothing written, when the database file holds a note row or
// a fingerprint under root_key, or stays locked past the busy wait: the
// caller then takes the incremental path. A failure after the first batch
// also gives nullopt; the batches committed before it stay.
std::optional<FirstIndexOutcome> first_index(const std::filesystem::path& db_file,
                                             std::string_view root_key,
                                             const std::vector<FirstIndexFile>& files,
                                             const std::atomic<bool>& cancel,
                                             const FirstIndexProgress& progress,
                                             int cache_kib = kFirstIndexCacheKib);

// The file of the connection's main database; empty for an in-memory one.
std::filesystem::path database_file(db::Connection& conn);

}  // namespace quillora::index
