#include "sync/ledger/file_decision.h"

namespace quillora::sync::ledger {

namespace {

FileOutcome general_outcome(const FileFacts& f, StoredChoice choice, bool delete_intent, bool restore_intent) {
  const auto& local = f.local;
  const auto& remote = f.remote;
  const bool local_changed = f.has_baseline && local != f.baseline;
  const bool remote_changed = f.has_baseline && remote != f.baseline;
  // A deletion agrees with a remote that is gone, holds what was deleted, or
  // has not moved since the baseline: a note edited and then moved or deleted
  // before this round carries its edit to its new name (or the trash), and
  // the old name's deletion is no conflict with itself.
  const bool delete_agrees = delete_intent && !f.heads_disagree &&
                             (!remote || *remote == f.intent_hash || (f.has_baseline && !remote_changed));

  switch (choice) {
    case StoredChoice::kKeepLocal: return FileOutcome::kPublishLocal;
    case StoredChoice::kKeepRemote: return FileOutcome::kApplyKeptRemote;
    case StoredChoice::kStale: return FileOutcome::kConflict;
    case StoredChoice::kNone: break;
  }
  if (delete_intent && !delete_agrees) return FileOutcome::kConflict;
  if (f.heads_disagree) return FileOutcome::kConflict;
  if (local_changed && remote_changed && local != remote) return FileOutcome::kConflict;
  // Without a baseline (a new target, or one reset) a file that holds an
  // earlier version of the remote history takes the newer remote side.
  if (!f.has_baseline && local && f.has_heads && local != remote && !restore_intent && !f.local_is_earlier_version)
    return FileOutcome::kConflict;
  if ((delete_agrees || local_changed || restore_intent || (!f.has_heads && local)) &&
      (local != remote || restore_intent))
    return FileOutcome::kPublishLocal;
  if (local == remote || !f.has_heads) return FileOutcome::kUnchanged;
  return FileOutcome::kApplyRemote;
}

}  // namespace

FileDecision decide_file_sync(const FileFacts& f) {
  const bool delete_intent = f.intent == "delete" && !f.local;
  const bool restore_intent = f.intent == "restore" && f.local;
  StoredChoice choice = f.choice;
  if (choice == StoredChoice::kStale && !f.heads_disagree && f.local == f.remote) choice = StoredChoice::kNone;

  FileDecision decision;
  if (f.tag_sidecar && choice == StoredChoice::kNone && !delete_intent && !restore_intent) {
    decision.adopt_sidecar = !f.heads_disagree && f.local && f.remote && *f.local != *f.remote;
    decision.merge_sidecar =
        f.has_heads && (f.local || f.heads_disagree) && (f.local != f.remote || f.heads_disagree);
  }
  decision.outcome = general_outcome(f, choice, delete_intent, restore_intent);
  return decision;
}

}  // namespace quillora::sync::ledger
