// Per-note decisions of a round: a remote note against its link and local
// file, conflict copies, the local side of a remote deletion, and reading a
// link's local note.
//
// No version is lost: local edits go to a conflict copy in
// "Outlook 备忘录冲突" before a remote version replaces them; a remote edit
// of a locally deleted note brings it back; a remote deletion trashes the
// local note only when it is still as read, after copying local edits. A
// note counts as deleted locally only when its file is gone or trashed.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "sync/outlook_notes/attachments.h"
#include "sync/outlook_notes/note_files.h"
#include "sync/outlook_notes/round_context.h"
#include "sync/outlook_notes/store.h"

namespace quillora::sync::outlook_notes {

bool is_deleted(const cloud_office::OutlookNote& note);

StepResult reconcile_note(const OutlookRoundContext& context, const cloud_office::OutlookNote& remote,
                          const std::optional<NoteLink>& link, SyncSummary& summary);
StepResult resolve_note_conflict(const OutlookRoundContext& context, const LocalNote& local, SyncSummary& summary);
// Conflict copy of the local version, then the remote version over the
// file; one download.
StepResult keep_both(const OutlookRoundContext& context, const cloud_office::OutlookNote& remote, const NoteLink& link,
                     const LocalNote& local, SyncSummary& summary);
StepResult apply_remote_delete(const OutlookRoundContext& context, const NoteLink& link,
                               const std::optional<LocalNote>& local, SyncSummary& summary);
std::expected<std::optional<LocalNote>, std::string> read_linked_note(const OutlookRoundContext& context,
                                                                      const NoteLink& link);
// A local note whose text is still the link's baseline needs no push: only a
// move of its file is recorded. Nothing when the text changed or the note is gone.
std::optional<StepResult> follow_unchanged_note(const OutlookRoundContext& context, NoteLink& link,
                                                const std::optional<LocalNote>& local);

// What a push of a linked note on either channel begins with: the local note
// read, a move without change recorded, the remote note read through the
// channel, a remote deletion applied and a remote change since the link
// reconciled. Either the step's result, when one of these ends it, or the
// local note (none when deleted locally) and the remote one.
struct PushStart {
  std::optional<LocalNote> local;
  cloud_office::OutlookNote remote;
};
std::variant<StepResult, PushStart> begin_push(const OutlookRoundContext& context, Channel channel, NoteLink& link,
                                               SyncSummary& summary);

}  // namespace quillora::sync::outlook_notes
