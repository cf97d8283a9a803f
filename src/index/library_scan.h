// The incremental library scan: brings the note rows and the per-file
// fingerprints (note_index_state) of one notes library into step with the
// Markdown files on disk.
//
// The walk skips ".trash" and "assets" folders; it has no depth limit, so a
// note sync carries at any depth is indexed as well. It reads folders on a
// few threads and reports the notes in the order of a depth-first walk on
// one; only regular files are notes (a pipe named "x.md" is never opened).
// The stored fingerprints are loaded while it runs. A file whose size, modification time and index
// version match its fingerprint is never opened; a changed file is read and
// hashed outside any lock, and its row, backlinks and knowledge metadata are
// rewritten only when no stored hash equals the new one. Files gone from
// disk lose their rows and fingerprints at the end; the prune matches the
// root by exact, case-sensitive prefix, so no other library is touched.
//
// Locking: the scan takes the writer cell's mutex itself, for loading the
// fingerprints, for each batch of changed files (one transaction per batch,
// each file in its own savepoint, so every finished batch stays committed),
// and for each prune pass; it never holds it while it reads files or calls
// the progress sink. The cancel flag is read before each walk entry and each
// changed file. Failures of the scan itself throw quillora::Error with the
// user-facing text; per-file failures are skipped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "db/database.h"
#include "db/fingerprints.h"
#include "index/library_walk.h"

namespace quillora::index {

inline constexpr std::string_view kRootMissing = "笔记目录不存在";
inline constexpr std::string_view kUpToDateMessage = "索引已是最新";
inline constexpr std::uint32_t kDiscoveryCadence = 64;
inline constexpr std::int64_t kScanIndexVersion = db::queries::kIndexVersion;
// A batch of changed files written under one lock and one transaction.
inline constexpr std::size_t kBatchFiles = 1024;
inline constexpr std::size_t kBatchBytes = 16u << 20;

inline constexpr std::string_view kPhaseDiscovering = "discovering";
inline constexpr std::string_view kPhaseIndexing = "indexing";
inline constexpr std::string_view kPhaseCancelling = "cancelling";
inline constexpr std::string_view kPhaseCompleted = "completed";
inline constexpr std::string_view kPhaseCancelled = "cancelled";
inline constexpr std::string_view kPhaseError = "error";

// Progress of one index job; also the "quillora-index-progress" payload.
struct IndexProgress {
  std::string jobId;
  std::string root;
  std::string phase;
  std::uint32_t discoveredFiles = 0;
  std::uint32_t totalFiles = 0;
  std::uint32_t processedFiles = 0;
  std::uint32_t indexedFiles = 0;
  std::optional<std::string> message;

  bool operator==(const IndexProgress&) const = default;
};
void to_json(OrderedJson& j, const IndexProgress& p);
Json progress_json(const IndexProgress& p);
bool is_running_phase(std::string_view phase);

struct ScanOutcome {
  std::uint32_t indexed = 0;  // note rows rewritten
  std::uint32_t total = 0;    // files whose fingerprint did not match
  bool cancelled = false;
  bool operator==(const ScanOutcome&) const = default;
};

using ProgressSink = std::function<void(IndexProgress)>;

// root_text: the canonical root as path_to_text gives it. sink may be empty
// (the foreground form); job_id fills the records' jobId.
ScanOutcome scan_library_index(const std::string& root_text, const db::SharedConnection& writer,
                               std::string_view job_id, const std::atomic<bool>& cancel,
                               const ProgressSink& sink);

// The whole file as text; nullopt when it cannot be read or is not UTF-8.
std::optional<std::string> read_note_text(const std::string& path);

// A changed file read as the walk saw it: when its size or time changed
// after the walk, it is read once more and the stamp is the newest one.
struct ReadNote {
  std::string text;
  FileStamp stamp;
};
std::optional<ReadNote> read_changed_note(const std::string& path, const FileStamp& walk_stamp);

// The root key of note_index_state rows: canonical note path, no trailing "/".
std::string index_root_key(std::string_view root_text);

}  // namespace quillora::index
