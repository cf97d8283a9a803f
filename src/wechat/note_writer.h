// The first half of a chat-import commit: the previewed session is checked
// again (cancel mark, staged archive and attachments byte for byte, the
// latter beside the note's rows, before any file is written; a changed
// staging is the failure reported), an earlier import of the same archive is
// returned as it is, and otherwise
// the note gets its place (<folder>/<chat>/<YYYY-MM>/<chat>-聊天-<digest12>.md,
// with a counter when taken) and a fresh resource folder before the commit
// journal writes it. A failed commit removes that resource folder again.
//
// run_chat_import runs under the caller's lock of the writer connection and
// throws quillora::Error with the page's text. While it runs, the writer's
// page cache is small; its size is restored after.
#pragma once

#include <string_view>

#include "db/listings.h"
#include "wechat/sessions.h"

namespace quillora::db {
class Connection;
}

namespace quillora::wechat {

inline constexpr std::string_view kPreviewFirst = "请先完成聊天预览";
inline constexpr std::string_view kArchiveChanged = "原始归档已变化，请重新选择文件";
inline constexpr std::string_view kAttachmentChanged = "聊天附件已变化，请重新选择文件";
inline constexpr std::string_view kChatNameRequired = "请输入会话名称";
inline constexpr std::string_view kNoFreeChatName = "无法生成新的聊天笔记名称";
inline constexpr std::string_view kBadResourceDir = "资源目录无效";
inline constexpr std::string_view kResourceDirOutside = "附件目录不在当前笔记库中";
inline constexpr std::string_view kUnknownMonth = "未知时间";

// The month folder: "YYYY-MM" of the earliest message, "未知时间" without any.
std::string chat_month_label(const ParsedChatArchive& archive);

db::NoteListItem run_chat_import(ChatImportSession& session, std::string_view chat_name, std::string_view folder,
                                 db::Connection& conn);

}  // namespace quillora::wechat
