// The file phase's decision for one path, from what is known of it alone:
// the local hash L, the remote target R, the baseline B, the heads, the
// pending intent and a stored conflict choice. Pure: apply_file_changes
// gathers the facts, asks once, and carries out what comes back.
//
// A tag sidecar may first try adoption (the remote version names the same
// tags) and then a merge of its versions; a step that settles the path ends
// the call, else the outcome follows. A stale choice whose sides meanwhile
// agree is decided as if there were none, so it cannot hold a path in
// conflict for good.
#pragma once

#include <optional>
#include <string>

namespace quillora::sync::ledger {

// A stored conflict choice of the path.
enum class StoredChoice {
  kNone,
  kKeepLocal,   // made on the current heads and local hash
  kKeepRemote,  // the same, for the remote side
  kStale,       // made on heads or a local file that have moved since
};

struct FileFacts {
  std::optional<std::string> local;   // L: none when the scan found no file
  std::optional<std::string> remote;  // R: what taking the remote side leaves; none for a deletion or no value
  bool has_heads = false;
  bool heads_disagree = false;  // the heads hold different contents
  bool has_baseline = false;
  std::optional<std::string> baseline;  // B: none for an agreed "no file"
  std::string intent;                   // the pending intent's operation; empty when none
  std::string intent_hash;              // the content the intent was made on
  StoredChoice choice = StoredChoice::kNone;
  bool tag_sidecar = false;
  // The local content is one of an event before the heads: a version the
  // remote history moved on from. Read only without a baseline.
  bool local_is_earlier_version = false;
};

enum class FileOutcome {
  kUnchanged,        // nothing to transfer: the baseline is refreshed
  kPublishLocal,     // the local content, or its deletion, becomes a new change
  kApplyRemote,      // the remote content is written, or the local file removed
  kApplyKeptRemote,  // the chosen remote version, republished over every head, then applied
  kConflict,         // a conflict row is recorded; the path is not settled
};

struct FileDecision {
  bool adopt_sidecar = false;
  bool merge_sidecar = false;
  FileOutcome outcome = FileOutcome::kUnchanged;
  bool operator==(const FileDecision&) const = default;
};

FileDecision decide_file_sync(const FileFacts& facts);

}  // namespace quillora::sync::ledger
