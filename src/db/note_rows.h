// The note rows: writing a note's row with its CJK character index, finding
// a row by path or id, and dropping a note's rows.
//
// Runs on a connection its caller has locked and never begins or ends a
// transaction; the writes need the writer connection and belong to the
// caller's transaction. Failures come back as DbError. Every path is
// canonicalized (db/note_paths.h) before it is bound.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"

namespace quillora::db {

struct NoteRow {
  std::string id;
  std::string title;
  std::string file_path;
  bool is_trashed = false;
};

}  // namespace quillora::db

namespace quillora::db::queries {

// Inserts or updates the row of the canonical path, then refreshes the CJK
// index of the row's id (the caller's id only matters for a new row). With
// `metadata`, the row's metadata text is written in the same statement, so
// that a long row is not written again for it.
void upsert_note(Connection& conn, const std::string& id, const std::string& title,
                 const std::string& content, std::string_view file_path,
                 const std::string* metadata = nullptr);
// Exact, case-sensitive match on the canonical path; trashed rows included.
std::optional<std::string> note_id_by_path(Connection& conn, std::string_view file_path);
// Replaces the note's note_cjk_chars rows with the ideographs of title and
// content (note_text::cjk_characters); only the rows that change are written.
void index_cjk_chars(Connection& conn, const std::string& note_id, std::string_view title,
                     std::string_view content);
std::optional<NoteRow> note_row_by_id(Connection& conn, const std::string& id);
// The stored path of the note with this id, none when it is missing or in
// the trash.
std::optional<std::string> active_note_path(Connection& conn, const std::string& id);
// Drops the rows of the note stored under that path; none there, nothing
// is removed. Failures throw DbError.
void remove_note_record(Connection& conn, std::string_view note_path);
// The note's row, its tag links and every backlink from or to it.
void delete_note_rows(Connection& conn, const std::string& id);

}  // namespace quillora::db::queries
