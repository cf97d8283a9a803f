// The text of a chat note: an HTML fragment with the chat's title, the time
// of import, one heading and one preformatted block per message (pictures a
// message names shown after it), and a closing section of attachment
// elements for every attachment, the archive copy, the chat manifest and
// the licence notice. Pure: reads and writes nothing.
#pragma once

#include <string>
#include <string_view>

#include "wechat/chat_preview.h"

namespace quillora::wechat {

inline constexpr std::string_view kManifestFileName = "chat-manifest.json";
inline constexpr std::string_view kManifestLabel = "聊天导入信息.json";
inline constexpr std::string_view kLicenceLabel = "开源组件许可.txt";

std::string escape_chat_html(std::string_view text);
std::string chat_attachment_tag(std::string_view link_prefix, std::string_view file_name, std::string_view label);
std::string archive_copy_name(std::string_view archive_sha256);

// `imported_at` is the local time of rendering, "%Y-%m-%d %H:%M".
std::string render_chat_page(const ParsedChatArchive& archive, std::string_view link_prefix,
                             std::string_view archive_sha256, std::string_view source_name,
                             std::string_view chat_name, std::string_view licence_file_name,
                             std::string_view imported_at);
// The same with `text` in place of archive.text (shown only when the
// archive has no messages).
std::string render_chat_page(const ParsedChatArchive& archive, std::string_view text,
                             std::string_view link_prefix, std::string_view archive_sha256,
                             std::string_view source_name, std::string_view chat_name,
                             std::string_view licence_file_name, std::string_view imported_at);

}  // namespace quillora::wechat
