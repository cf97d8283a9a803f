// The mail-notes channel: sticky notes kept as IPM.StickyNote messages of
// the mailbox's Notes folder (me/mailFolders/notes).
//
// is_sticky_note reads the message class from the "String 0x001A" extended
// property and refuses a message whose class cannot be read, so such a
// message is never taken for one of another class. The folder has no change
// tracking: a listing reads every page (ids and class only, each page URL
// once, at most kMaxListingPages and kMaxListedNotes) and always gives the
// full-snapshot cursor. A note is read with its class and then every
// attachment page; an attachment listed without "contentBytes" is read on
// its own. Every check fails with its text and returns nothing gathered.
// Writes other than the creation carry the note's version marker.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/url.h"
#include "cloud_office/graph.h"

namespace quillora::sync::outlook_notes {

inline constexpr std::string_view kMessageClassExpand = "singleValueExtendedProperties($filter=id eq 'String 0x001A')";
inline constexpr std::string_view kStickyNoteClass = "IPM.StickyNote";
inline constexpr std::string_view kClassUnreadable =
    "Microsoft 未返回记录类别，已停止同步；请确认 Mail.ReadWrite 权限和兼容接口";
inline constexpr std::string_view kNotAStickyNote = "Notes 目录记录不是便笺，已停止操作以保护数据";
inline constexpr std::size_t kMailAttachmentLimit = 1000;

// base + me/mailFolders/notes/messages + the extra segments.
url::Url mail_notes_url(const cloud_office::GraphSession& session, const std::vector<std::string>& extra = {});
// A next link of the folder listing (no extra segments) or of a note's
// attachment listing (id, "attachments"): same origin as the base, the path
// of mail_notes_url or of me/mailFolders('notes')/messages with the same
// extra segments, no user information or fragment; its query is kept.
std::expected<url::Url, cloud_office::OutlookSyncError> check_mail_next_link(const cloud_office::GraphSession& session,
                                                                             std::string_view link,
                                                                             const std::vector<std::string>& extra);
std::expected<bool, std::string> is_sticky_note(const Json& message);
// A sticky-note message with an id and a well-formed "@odata.etag".
std::expected<cloud_office::OutlookNote, cloud_office::OutlookSyncError> parse_mail_note(const Json& message);
std::expected<cloud_office::NotesListing, cloud_office::OutlookSyncError> list_mail_notes(
    cloud_office::GraphSession& session);
// The note with its body and every attachment complete.
std::expected<cloud_office::OutlookNote, cloud_office::OutlookSyncError> read_mail_note(
    cloud_office::GraphSession& session, const std::string& id);
// A fresh read whose version marker must equal `expected` byte for byte
// (PreconditionFailed otherwise); an empty marker fails before any request.
std::expected<cloud_office::OutlookNote, cloud_office::OutlookSyncError> verify_mail_note_version(
    cloud_office::GraphSession& session, const std::string& id, const std::string& expected);
// POSTs a new sticky note (subject, HTML body, the one category, the message
// class) and reads it back.
std::expected<cloud_office::OutlookNote, cloud_office::OutlookSyncError> create_mail_note(
    cloud_office::GraphSession& session, const std::string& subject, const std::string& html,
    const std::string& category);

}  // namespace quillora::sync::outlook_notes
