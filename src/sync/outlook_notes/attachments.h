// Makes an existing remote note of the notes channel carry every wanted
// inline attachment: each one missing (by "contentId") is POSTed and the
// note read again. The result is the note as last read.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/json.h"
#include "sync/outlook_notes/round_context.h"

namespace quillora::sync::outlook_notes {

std::expected<OutlookNote, std::string> upload_note_attachments(const OutlookRoundContext& context,
                                                                const OutlookNote& note, std::vector<Json> wanted);

}  // namespace quillora::sync::outlook_notes
