// Reading a chat archive into a session: the archive is copied into the
// session's work folder as source.zip while it is hashed, every entry is
// checked from the central directory (bounds, unsafe or duplicate names,
// encryption, compression method, file type) before anything is
// decompressed, the entries of known types are extracted into "media", the
// chat text is chosen among the TXT entries and parsed, and the preview is
// built.
//
// The scan writes only into the session's work folder and stops at its
// next check once the session is cancelled or 1200 s old. Failures throw
// quillora::Error with the page's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "wechat/chat_preview.h"
#include "wechat/sessions.h"

namespace quillora::db {
struct DbState;
}

namespace quillora::wechat {

inline constexpr std::uint64_t kMaxArchiveBytes = 268'435'456;
inline constexpr std::uint64_t kMaxChatEntries = 4'096;
inline constexpr std::size_t kMaxEntryNameBytes = 1'024;
inline constexpr std::uint64_t kMaxEntryBytes = 134'217'728;
inline constexpr std::uint64_t kMaxExpandedBytes = 536'870'912;
inline constexpr std::uint64_t kMaxChatTextBytes = 16'777'216;
inline constexpr std::size_t kCopyBlock = 65'536;

inline constexpr std::string_view kArchiveTooLarge = "聊天 ZIP 不能超过 256 MB，请分批导入";
inline constexpr std::string_view kPastSizeLimit = "聊天归档或附件超过大小限制";
inline constexpr std::string_view kEntryCount = "聊天归档为空或文件数超过 4096";
inline constexpr std::string_view kUnsafeArchive = "聊天归档包含不安全路径、重复文件、加密或不支持的压缩格式";
inline constexpr std::string_view kEntryTooLarge = "聊天附件过大，请拆分后导入（单附件 128 MB，展开后总计 512 MB）";
inline constexpr std::string_view kBadArchiveSize = "归档大小无效";
inline constexpr std::string_view kLengthMismatch = "聊天附件长度与归档记录不一致";
inline constexpr std::string_view kReadFailedPrefix = "读取聊天归档失败：";
inline constexpr std::string_view kUnreadablePrefix = "无法读取聊天 ZIP：";
inline constexpr std::string_view kShareChecksum = "分享文件校验失败，原件保留在收件箱，请重新分享";
inline constexpr std::string_view kChatTextName = "聊天记录.txt";

inline constexpr std::string_view kWarnDuplicates =
    "同一 ZIP 会防止重复导入；不同 ZIP 即使内容重叠也分别保存，不自动合并或删除消息。";
inline constexpr std::string_view kWarnTimes =
    "消息时间保留导出文本中的时间，不推断时区；语音、视频等作为附件保留，不自动转写。";
inline constexpr std::string_view kWarnNoText = "归档中没有可读取的 UTF-8 聊天 TXT；将保留原始 ZIP 和可识别附件。";
inline constexpr std::string_view kWarnUnparsed = "未识别出发送人与时间，聊天 TXT 将按原始文本保存，请检查预览。";
inline constexpr std::string_view kWarnTooManyMessages =
    "聊天 TXT 超过 10000 条消息，过长无法拆分，将按原始文本保存，请检查预览。";
inline constexpr std::string_view kWarnSkippedSuffix = " 个其他格式文件仅保留在原始 ZIP 中。";

// The lower-cased extension when it is one of the 29 attachment types.
std::optional<std::string> chat_attachment_extension(std::string_view name);

ParsedChatArchive scan_chat_archive(ChatImportSession& session, const std::filesystem::path& source);

// What a share item adds to the preview: the digest the item records and
// its display name.
struct ShareSource {
  std::string sha256;
  std::string name;
};

ChatImportPreview build_chat_preview(path_policy::PathPolicy& policy, db::DbState& db, const std::string& id,
                                     ChatImportSession& session, const ParsedChatArchive& archive,
                                     const std::optional<ShareSource>& share);

ChatImportPreview run_chat_preview(path_policy::PathPolicy& policy, db::DbState& db, const std::string& id,
                                   const std::filesystem::path& source, ChatImportSession& session);
ChatImportPreview run_share_chat_preview(path_policy::PathPolicy& policy, db::DbState& db, const std::string& id,
                                         const std::filesystem::path& source, const ShareSource& share,
                                         ChatImportSession& session);

}  // namespace quillora::wechat
