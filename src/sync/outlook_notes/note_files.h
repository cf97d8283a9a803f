// Where synced Outlook notes live and how a note file reads back.
//
// Every synced note is an ordinary Markdown note below "Outlook 备忘录" in
// the notes root, one folder per account and channel. A file reads back as a
// title (its "# " heading, else the file stem), a body and a content hash
// (SHA-256 of title, NUL and the whole text); a hash other than the link's
// baseline means local edits. Names are cut so that account folders, note
// files and conflict copies stay within 255 bytes. Pure.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "cloud_office/graph_records.h"
#include "sync/outlook_notes/round_context.h"
#include "sync/outlook_notes/store.h"

namespace quillora::sync::outlook_notes {

inline constexpr std::string_view kSyncedFolder = "Outlook 备忘录";
inline constexpr std::string_view kConflictFolder = "Outlook 备忘录冲突";
inline constexpr std::size_t kTitleChars = 100;
// 255 bytes less the longest suffix a title gets: " [" + 16 digits + "].md".
inline constexpr std::size_t kTitleMaxBytes = 255 - 22;

struct LocalNote {
  std::filesystem::path path;
  std::string content;
  std::string title;
  std::string body;
  std::string content_hash;
};

std::string sanitize_title(std::string_view text);
LocalNote parse_local_note(const std::filesystem::path& path, std::string content);
// The lowercase hex SHA-256 of the title, a NUL and the whole text.
std::string content_hash(std::string_view title, std::string_view content);
// Percent escapes decoded byte by byte ("+" stays).
std::expected<std::string, std::string> decode_image_path(std::string_view target);
// root / "Outlook 备忘录" / "{sanitized name} [{first 8 hex of SHA-256(account key)}]".
std::filesystem::path outlook_local_folder(const std::filesystem::path& notes_root, std::string_view account_key,
                                           std::string_view account_name);
// "{sanitized subject} [{first 12 hex of SHA-256(id)}].md".
std::string downloaded_note_name(std::string_view subject, std::string_view remote_id);

inline constexpr std::string_view kNoteChangedJustNow = "本地备忘录刚刚被修改，已停止覆盖，请再次同步";

// The note's "@odata.etag" when it is text, else its changeKey.
std::string odata_etag(const cloud_office::OutlookNote& note);

// The synced Markdown of a remote note meant for the file `note_path`; saves
// its images beside it.
std::expected<std::string, std::string> render_remote_note(const path_policy::PathPolicy& policy,
                                                           const cloud_office::OutlookNote& note,
                                                           const std::filesystem::path& note_path);

// Nothing may exist at the path.
struct ExpectNothing {};
using ExpectedState = std::variant<std::string, ExpectNothing>;  // content hash, or nothing there

// Saves `text` at `path` when the file is still in the expected state; the note id.
std::expected<std::string, std::string> guard_note_overwrite(const OutlookRoundContext& context,
                                                             const std::filesystem::path& path,
                                                             std::string_view text, const ExpectedState& expected);

// Keeps the remote version, writes the note (over `local`, else at the link's
// path, else as a new file) and saves its link.
StepResult write_downloaded_note(const OutlookRoundContext& context, const cloud_office::OutlookNote& note,
                                 const std::optional<NoteLink>& link, const std::optional<LocalNote>& local);

}  // namespace quillora::sync::outlook_notes
