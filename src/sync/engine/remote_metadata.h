// The legacy protocol's remote records: the manifest "_quillora_manifest.json"
// (every synced file's content hash) and the deleted log
// "_quillora_deleted.json" (the deletions devices have propagated), both in
// the store's sync root and rewritten whole by a round that commits.
//
// Reading is strict where it matters and lenient where other versions may
// differ: the top-level value must be the record (or its array form); unknown
// keys are dropped at every level; a record-level key given twice is an
// error, while a path given twice inside files keeps its last value; a
// DeleteEntry's hash may be missing (the empty text); a byte-order mark, an
// empty file or anything but white space after the value is damage. A missing
// remote file is absent, never an error; any other store failure passes
// through unchanged. Writing is compact UTF-8 JSON with record fields in the
// order declared; files in no defined order; hash always written.
//
// Store operations go through RoundFrame::wait, so the reads release the
// local operation lock while the request runs and end the round when it is
// pre-empted. Nothing is cached and no lock of the store is taken.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sync/local_operation.h"
#include "sync/remote.h"

namespace quillora::sync::engine {

inline constexpr std::string_view kManifestFile = "_quillora_manifest.json";
inline constexpr std::string_view kDeletedLogFile = "_quillora_deleted.json";
inline constexpr std::string_view kManifestDamagedPrefix = "远端 manifest 内容损坏或格式不兼容: ";
inline constexpr std::string_view kDeletedLogDamagedPrefix = "远端删除日志内容损坏或格式不兼容: ";

struct Manifest {
  std::unordered_map<std::string, std::string> files;
  // Same paths with byte-identical hashes; order plays no role.
  bool operator==(const Manifest&) const = default;
};

struct DeleteEntry {
  std::string rel_path;
  std::string deleted_at;  // RFC 3339 UTC text, carried and compared as text
  std::string hash;        // empty when none was recorded
  bool operator==(const DeleteEntry&) const = default;
};

struct DeletedLog {
  std::vector<DeleteEntry> deleted;
  // Same entries at the same positions.
  bool operator==(const DeletedLog&) const = default;
};

// Throw quillora::Error with the damaged-content prefix and the reader's text.
Manifest parse_manifest(std::string_view bytes);
DeletedLog parse_deleted_log(std::string_view bytes);

std::string serialize_manifest(const Manifest& manifest);
std::string serialize_deleted_log(const DeletedLog& log);

// nullopt: the store says the file does not exist. The error: the store's
// text unchanged, or the damaged-content text.
// A failed download keeps the store's kind; a damaged file is kOther.
std::expected<std::optional<Manifest>, StoreError> read_remote_manifest(local_operation::RoundFrame& frame,
                                                                        const remote::RemoteBackend& backend);
std::expected<std::optional<DeletedLog>, StoreError> read_remote_deleted_log(
    local_operation::RoundFrame& frame, const remote::RemoteBackend& backend);

// The re-check equality: an absent record counts as an empty one.
bool same_manifest(const std::optional<Manifest>& a, const std::optional<Manifest>& b);
bool same_deleted_log(const std::optional<DeletedLog>& a, const std::optional<DeletedLog>& b);

}  // namespace quillora::sync::engine
