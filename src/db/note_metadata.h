// The metadata column: one JSON object per note, shared by its writers,
// who read it, merge their members over it and write it back.
//
// Runs on a connection its caller has locked and never begins or ends a
// transaction; a read-merge-write belongs in the caller's transaction on the
// writer connection. SQLite errors pass through as SQLite::Exception.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "db/connection.h"

namespace quillora::db::queries {

// What a merge makes of a stored value that is no JSON object (not TEXT,
// not JSON, or another JSON value): a fresh object, or a refusal.
enum class StoredMetadata { start_afresh, must_be_object };
// The note's metadata text: "{}" for NULL or no such note, nullopt for a
// value that is not TEXT.
std::optional<std::string> read_note_metadata(Connection& conn, std::string_view note_id);
// The same for the row of the path (canonicalized).
std::optional<std::string> read_note_metadata_at(Connection& conn, std::string_view file_path);
// The members of `members` (an object) set over the stored object, as
// compact JSON with the members of every object in byte order and text that
// is not UTF-8 replaced. The stored text is read by the strict reader, equal
// member names allowed. must_be_object refuses with DbError (conversion):
// the reader's text, or "note metadata is not a JSON object".
std::string merged_note_metadata(const std::optional<std::string>& stored, const Json& members,
                                 StoredMetadata policy);
// A stored JSON column (metadata, tags) as the strict reader reads it, equal
// member names allowed (the last one counts); none when it does not read.
std::optional<Json> read_stored_json(std::string_view text);
// Stores the text; updated_at stays.
void write_note_metadata(Connection& conn, std::string_view note_id, const std::string& text);
// Sets the "database_status" member to `status`, or removes it for "unset",
// in the metadata of a note that is not trashed and whose stored metadata is
// a JSON object; other notes are left alone. The rows changed (0 or 1).
int write_database_status(Connection& conn, const std::string& note_id, const std::string& status);

}  // namespace quillora::db::queries
