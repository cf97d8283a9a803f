// The mail-notes channel: sticky notes kept as IPM.StickyNote messages of
// the mailbox's Notes folder (me/mailFolders/notes).
//
// is_sticky_note reads the message class from the "String 0x001A" extended
// property and refuses a message whose class cannot be read, so such a
// message is never taken for one of another class.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/url.h"
#include "sync/outlook_notes/graph.h"

namespace quillora::sync::outlook_notes {

inline constexpr std::string_view kMessageClassExpand = "singleValueExtendedProperties($filter=id eq 'String 0x001A')";
inline constexpr std::string_view kClassUnreadable =
    "Microsoft 未返回记录类别，已停止同步；请确认 Mail.ReadWrite 权限和兼容接口";

// base + me/mailFolders/notes/messages + the extra segments.
url::Url mail_notes_url(const GraphSession& session, const std::vector<std::string>& extra = {});
std::expected<bool, std::string> is_sticky_note(const Json& message);

}  // namespace quillora::sync::outlook_notes
