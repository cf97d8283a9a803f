// The mail-notes channel's push of one linked note. An unchanged note only
// has its stored path brought up to date, without a request; a deleted one
// deletes its message, an edited one updates subject and body. Every write
// is guarded twice: a fresh read whose version marker must still match, and
// that marker as If-Match. A remote change found on the way, or a refused
// write, goes to the reconciliation or keeps the local version as a
// conflict copy; nothing is overwritten.
#pragma once

#include "sync/outlook_notes/round_context.h"
#include "sync/outlook_notes/store.h"

namespace quillora::sync::outlook_notes {

inline constexpr std::string_view kUpdateIncomplete = "Microsoft 未返回本次更新的完整便笺；待同步内容已保留";

StepResult push_mail_note(const OutlookRoundContext& context, NoteLink link, SyncSummary& summary);

}  // namespace quillora::sync::outlook_notes
