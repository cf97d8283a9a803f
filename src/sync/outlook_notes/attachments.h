// Makes an existing remote note carry every wanted inline attachment: each
// one missing (by "contentId") is POSTed and the note read again. On the
// mail-notes channel every POST carries the version marker of a read made
// just before it, so a note changed elsewhere refuses the addition. The
// result is the note as last read; attachments added before a failure stay.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/json.h"
#include "sync/outlook_notes/round_context.h"

namespace quillora::sync::outlook_notes {

enum class Channel { Notes, MailNotes };

// The note with all its attachments, as the channel reads it.
std::expected<cloud_office::OutlookNote, cloud_office::OutlookSyncError> read_channel_note(
    cloud_office::GraphSession& session, Channel channel, const std::string& id);

std::expected<cloud_office::OutlookNote, std::string> upload_note_attachments(const OutlookRoundContext& context,
                                                                              const cloud_office::OutlookNote& note,
                                                                              std::vector<Json> wanted,
                                                                              Channel channel = Channel::Notes);

}  // namespace quillora::sync::outlook_notes
