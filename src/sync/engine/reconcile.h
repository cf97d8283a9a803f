// Per-file reconciliation of the legacy round: for every path of local_files
// or manifest, the three-way decision between the base hash B (sync_state),
// the local hash L and the manifest hash M, carried out at once: upload,
// download, delete on the remote, leave alone, or record a conflict, honouring
// a choice the user made on an earlier conflict.
//
// A path with a remote deletion entry is left to the deletion phase. A
// manifest key that the download commit would refuse is skipped without a
// transfer, a counter or a row, its entry written back as read, with one
// warning: a key that is not made of plain components ("/" and "\" both
// split), an internal path, a key holding NUL or "\", and a key through a
// link below the notes root (the file itself included).
//
// Paths are handled one at a time; store operations go through RoundFrame::
// wait inside the transfers, local reads and database work run under the
// local operation lock between them. Every failure of a path adds one text
// to errors and one "failed" row, and the next path follows.
#pragma once

#include <filesystem>
#include <string_view>

#include "sync/engine/round_state.h"
#include "sync/local_operation.h"

namespace quillora::sync::engine {

void reconcile_files(local_operation::RoundFrame& frame, const ManifestRoundInputs& in, ManifestRoundState& state);

// True when a remote key may be transferred at all (see above).
bool reconcilable_key(const std::filesystem::path& notes_root, std::string_view key);

}  // namespace quillora::sync::engine
