// The body of a notes-channel round: list with the stored cursor, read every
// listed note in full, adopt unfinished creations by their marker, reconcile
// every remote note, check linked notes missing from a full listing, push
// local edits and deletions, register and create new local notes, and store
// the new cursor last. The first failure ends the round; what was written
// before stays, and the cursor is only advanced at the very end.
#pragma once

#include <expected>
#include <string>

#include "sync/outlook_notes/round_context.h"

namespace quillora::sync::outlook_notes {

inline constexpr std::string_view kEmptyRemoteId = "Microsoft 返回了空备忘录 ID";
inline constexpr std::string_view kDuplicateMarker = "发现重复的 Quillora 云端创建标记，已停止同步以保护数据";

std::expected<SyncSummary, std::string> sync_notes_channel(const OutlookRoundContext& context);

}  // namespace quillora::sync::outlook_notes
