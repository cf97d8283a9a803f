// Listings of note rows and their metadata columns: a folder's notes, all
// active notes, notes by ids or by tag, and the title, tags and pinning of
// one note.
//
// Runs on a connection its caller has locked and never begins or ends a
// transaction; update_note_meta needs the writer connection. A listing fails
// as a whole with DbError on the first row it cannot read. The folder text
// and ids are bound, never spliced into a statement.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "db/connection.h"

namespace quillora::db {

struct NoteListItem {
  std::string id;
  std::string title;
  std::string file_path;
  std::string created_at;
  std::string updated_at;
  bool is_pinned = false;
  std::int64_t note_order = 0;
};

struct NoteMeta {
  std::string id;
  std::string title;
  std::string file_path;
  std::vector<std::string> tags;
  std::uint32_t word_count = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> ai_summary;
  bool is_pinned = false;
};

// (id, title, file path) of a note.
struct NoteRef {
  std::string id;
  std::string title;
  std::string file_path;
};

void to_json(Json& j, const NoteListItem& v);
void to_json(Json& j, const NoteMeta& v);

}  // namespace quillora::db

namespace quillora::db::queries {

// Active notes whose stored path (backslashes read as "/") starts with the
// canonical folder text and "/": exact and case-sensitive, no wildcards.
// With a limit, only that many of the first rows.
std::vector<NoteListItem> list_notes_in_folder(Connection& conn, std::string_view folder,
                                               std::optional<std::uint32_t> limit = std::nullopt);
std::vector<NoteListItem> list_active_notes(Connection& conn);
// The columns a NoteListItem is read from, in the order read_note_list_item
// takes them; the caller adds the WHERE clause.
inline constexpr const char* kNoteListColumns =
    "SELECT id, title, file_path, is_pinned, created_at, updated_at, note_order FROM notes ";
// A NULL in created_at, updated_at or note_order: read as "" and 0 (the
// listings), or refused with the column-type error (readers that report a
// column that cannot be read).
enum class NullColumns { as_empty, refused };
// Reads the current row of the kNoteListColumns.
NoteListItem read_note_list_item(SQLite::Statement& row, NullColumns nulls = NullColumns::as_empty);
// Trashed notes included, unknown ids skipped.
std::vector<NoteRef> notes_by_ids(Connection& conn, const std::vector<std::string>& ids);
// notes_by_ids one row at a time, in the statement's order; the views live
// for the call only.
void each_note_by_id(Connection& conn, const std::vector<std::string_view>& ids,
                     const std::function<void(std::string_view id, std::string_view title,
                                              std::string_view path)>& visit);
std::vector<NoteRef> notes_by_tag(Connection& conn, std::int64_t tag_id);
// Reads the current row of the nine metadata columns (see kNoteMetaColumns).
NoteMeta parse_note_meta(SQLite::Statement& row);
// A stored tags column: a JSON array of strings, anything else no tags.
std::vector<std::string> parse_tag_list(const std::string& text);
inline constexpr const char* kNoteMetaColumns =
    "SELECT id, title, file_path, COALESCE(tags, '[]'), word_count, is_pinned, created_at, "
    "updated_at, COALESCE(metadata, '{}')";
std::vector<NoteMeta> list_note_meta(Connection& conn);
std::optional<NoteMeta> note_meta_by_id(Connection& conn, const std::string& id);
// Sets the note's place in the manual order; nothing when no note has the id.
void set_note_order(Connection& conn, const std::string& id, std::int64_t order);
// Fails with the no-rows error when the note does not exist.
void update_note_meta(Connection& conn, const std::string& id, const std::string& title,
                      const std::string& tags_json, bool is_pinned);

}  // namespace quillora::db::queries
