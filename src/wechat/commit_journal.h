// The second half of a chat-import commit: the commit record first, then
// the archive copy, the attachments, the chat manifest and the licence
// notice into the note's resource folder, and the note itself last. The
// record is published durably; the resource folder is new, so its files are
// written in place and flushed together (one syncfs) before the note is
// saved. A stop before the note leaves only the record's resource folder,
// which recovery removes; a note on disk always finds its files whole.
//
// finish_chat_import runs under the caller's lock of the writer connection.
// It checks the session's cancel mark before each attachment copy and once
// more before the save. On failure the caller removes the resource folder;
// the save leaves no note behind. Failures throw quillora::Error.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "db/listings.h"
#include "wechat/chat_preview.h"
#include "wechat/sessions.h"

namespace quillora::db {
class Connection;
}

namespace quillora::wechat {

inline constexpr std::string_view kLicenceFileName = "quillora-chat-import-NOTICE.txt";
inline constexpr std::string_view kImportMetadataKey = "wechat_chat_import";
inline constexpr int kManifestSchemaVersion = 1;

// The notice kept beside every imported chat.
std::string_view licence_notice();

// Members of every object in byte order, two-space indent, no final LF.
std::string chat_manifest_json(const ParsedChatArchive& archive, std::string_view chat_name,
                               std::string_view imported_at, std::string_view source_name,
                               std::string_view archive_sha256);

// `text` is the transcript the page shows when no message was parsed (the
// archive the session keeps holds none); it is let go once the page is made.
// The note's rows are written while the files are: `check_staging` runs
// first on the thread that writes them, and nothing is written when it
// throws; the rows are committed after the note is saved.
db::NoteListItem finish_chat_import(ChatImportSession& session, const std::filesystem::path& note_file,
                                    const std::string& archive_sha256, const std::string& chat_name,
                                    const ParsedChatArchive& archive, std::string text,
                                    const std::filesystem::path& resource_dir, db::Connection& conn,
                                    const std::string& link_prefix, const std::function<void()>& check_staging);

}  // namespace quillora::wechat
