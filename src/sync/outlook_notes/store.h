// The Outlook notes state tables: one state row per scope (enabled flag,
// cursor, last success and last error) and one link row per synced note,
// both keyed by the scope text of an account and a notes root.
//
// Plain functions over a connection whose mutex the caller holds for the one
// call. Each statement runs on its own in auto-commit mode; a failed call
// changes nothing. The tables are created on first use outside the numbered
// migrations: every operation that may be called first ensures them. Errors
// come back as the message text of the database or of the check that failed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "db/connection.h"
#include "cloud_office/graph_records.h"

namespace quillora::sync::outlook_notes {

inline constexpr std::string_view kLinksCorrupt = "备忘录同步映射损坏，已停止同步以保护数据";
inline constexpr std::string_view kDatesUnreadable = "无法读取微软便笺日期";

struct NoteLink {
  std::string local_id;
  std::string path;
  std::string baseline;  // content hash both sides last agreed on; empty before the first sync
  std::optional<std::string> remote_id;
  std::optional<cloud_office::OutlookNote> remote;
};

struct OutlookNotesStatus {
  std::optional<std::string> backend;
  std::optional<std::string> email;
  std::optional<std::string> folder;
  bool enabled = false;
  std::int64_t tracked = 0;
  std::optional<std::string> last_success;
  std::optional<std::string> last_error;
};
// Keys in the order backend, email, folder, enabled, tracked, last_success, last_error.
Json status_to_json(const OutlookNotesStatus& status);

struct OutlookNoteDates {
  std::optional<std::string> created_at;
  std::optional<std::string> modified_at;
};
Json dates_to_json(const OutlookNoteDates& dates);

template <class T>
using StoreResult = std::expected<T, std::string>;
using StoreDone = std::expected<void, std::string>;

// The account id, or "mail-notes:" and the id on the mail channel.
std::string outlook_account_key(std::string_view backend, std::string_view account_id);
// The account key, ":" and the SHA-256 of the root's text in lower-case hex.
std::string outlook_state_scope(std::string_view account_key, const std::filesystem::path& notes_root);

StoreDone ensure_outlook_schema(db::Connection& connection);
StoreDone set_outlook_enabled(db::Connection& connection, const std::string& scope, bool enabled);
StoreDone set_outlook_error(db::Connection& connection, const std::string& scope, const std::string& message);
// Stores the cursor, the success time (UTC) and clears the last error.
StoreDone save_outlook_delta(db::Connection& connection, const std::string& scope, const std::string& cursor);
StoreResult<std::optional<std::string>> load_outlook_delta(db::Connection& connection, const std::string& scope);
// Every link of the scope, or kLinksCorrupt when any stored remote copy does not read.
StoreResult<std::vector<NoteLink>> load_note_links(db::Connection& connection, const std::string& scope);
// The same rows one at a time, in row order: `visit` gets each link without
// its remote copy and the copy's stored text (none when NULL), unread; a
// failure of `visit` ends the load with its own text.
StoreDone visit_note_links(db::Connection& connection, const std::string& scope,
                           const std::function<StoreDone(NoteLink, std::optional<std::string>)>& visit);
// One row per local note and one per remote note of a scope: a link whose
// remote id another row holds moves that row to the new local note.
StoreDone upsert_note_link(db::Connection& connection, const std::string& scope, const NoteLink& link);
StoreDone delete_note_link(db::Connection& connection, const std::string& scope, const std::string& local_id);
// enabled, tracked, last_success and last_error filled.
StoreResult<OutlookNotesStatus> outlook_status_counts(db::Connection& connection, const std::string& scope);
// The Outlook dates of the note at `note_path` from any scope's link.
StoreResult<std::optional<OutlookNoteDates>> outlook_note_dates(db::Connection& connection,
                                                                 std::string_view note_path);

// RFC 3339 with the written offset kept ("+00:00" for UTC); none when it does not parse.
std::optional<std::string> normalize_outlook_date(std::string_view text);

}  // namespace quillora::sync::outlook_notes
