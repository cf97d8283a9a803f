// The notes channel's push of one linked note: an unchanged note only has
// its stored path brought up to date; a deleted one deletes its remote note;
// an edited one is sent as an update. Every write carries the version marker
// of a read made just before, so a note changed elsewhere is never
// overwritten: a refused write leads to a conflict copy or a reconciliation.
#pragma once

#include "sync/outlook_notes/round_context.h"
#include "sync/outlook_notes/store.h"

namespace quillora::sync::outlook_notes {

StepResult sync_linked_note(const OutlookRoundContext& context, NoteLink link, SyncSummary& summary);

}  // namespace quillora::sync::outlook_notes
