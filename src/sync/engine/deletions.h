// Deletion propagation of the legacy round, before any file is compared.
//
// Four steps in order: this device's tombstones reach the remote (a file
// that exists again locally, or whose remote copy changed, keeps the
// tombstone from deleting anything); remote deletion entries whose file was
// written again on either side are dropped as stale; the remaining entries
// delete local files, notes first (the note rule of index_refresh), notes
// into the trash and other files after a copy into the sync backups; and a
// fresh scan replaces local_files when a local file went away.
//
// A remote deletion touches a local file only while it still holds the
// deleted content: the scan must have listed the key with the entry's hash,
// and the file hashed again just before the deletion must still give it.
// Anything else leaves the file and the entry alone without a row. A path
// that resolve_remote_deletion_target refuses puts its text into errors.
//
// Runs on the round's thread under the local operation lock; remote
// deletions go through RoundFrame::wait inside delete_remote_file. The
// writer mutex is taken only around one trash operation.
#pragma once

#include "sync/engine/round_state.h"
#include "sync/local_operation.h"

namespace quillora::sync::engine {

// False when the fresh scan failed: its text is in errors and the round ends.
bool propagate_deletions(local_operation::RoundFrame& frame, const ManifestRoundInputs& in,
                         ManifestRoundState& state);

// Markdown notes first, the log's order kept within both groups.
std::vector<DeleteEntry> notes_first(std::vector<DeleteEntry> entries);

}  // namespace quillora::sync::engine
