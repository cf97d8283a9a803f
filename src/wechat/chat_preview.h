// What a chat archive looks like before it is imported: the parsed archive
// record, the preview the prepare commands answer with, the chat-name rule
// used for folders and files, and the search for a note that already holds
// an import of the same archive.
//
// sanitize_chat_name and summarize_chat_preview are pure and cannot fail.
// find_chat_import_duplicates runs on the connection its caller holds locked
// and throws the database's error text; rows whose files are gone, in the
// trash or outside the notes root are skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "db/listings.h"
#include "wechat/transcript.h"

namespace quillora::db {
class Connection;
}

namespace quillora::wechat {

inline constexpr std::size_t kChatNameChars = 60;
inline constexpr std::size_t kPreviewTextChars = 20'000;
inline constexpr std::string_view kUnnamedChat = "未命名会话";

struct WechatChatAttachment {
  std::string original;  // the entry's name inside the archive
  std::string name;      // "media-<index>.<ext>"
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const WechatChatAttachment&) const = default;
};
void to_json(Json& json, const WechatChatAttachment& attachment);

struct ParsedChatArchive {
  std::vector<WechatChatMessage> messages;
  std::string text;
  std::vector<WechatChatAttachment> attachments;
  std::vector<std::string> warnings;
};

struct ChatImportPreview {
  std::string id;
  std::string source_name;
  std::string chat_name;
  std::string month;
  std::size_t message_count = 0;
  std::size_t attachment_count = 0;
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::string text;
  std::vector<std::string> warnings;
  std::optional<db::NoteListItem> duplicate;
};
// Keys in the order the page reads them.
OrderedJson preview_json(const ChatImportPreview& preview);
OrderedJson note_list_item_json(const db::NoteListItem& item);

std::string sanitize_chat_name(std::string_view text);

// The file stem of a source name (without its last extension).
std::string source_stem(std::string_view source_name);

ChatImportPreview summarize_chat_preview(const std::string& id, const std::string& source_name,
                                         const ParsedChatArchive& archive,
                                         std::optional<db::NoteListItem> duplicate);

std::optional<db::NoteListItem> find_chat_import_duplicates(db::Connection& conn,
                                                            const std::filesystem::path& notes_root,
                                                            std::string_view archive_sha256);

}  // namespace quillora::wechat
