/*
 * Reads, merges and writes the metadata text of notes. A writer takes the text from one of the two
 * readers, passes it with its own members to merged_note_metadata and stores the result with
 * write_note_metadata. write_database_status goes a shorter way and edits its one member inside
 * SQLite.
 */
#include "db/note_metadata.h"

#include "db/note_paths.h"

namespace quillora::db::queries {

namespace {

// A missing row is turned into "{}" here, a NULL already by COALESCE in the callers' statements,
// so nullopt is left for a stored value of another type.
std::optional<std::string> stored_metadata(SQLite::Statement& stmt) {
  if (!stmt.executeStep()) return "{}";
  if (!column_is_text(stmt, 0)) return std::nullopt;
  return column_text(stmt, 0);
}

}  // namespace

std::optional<std::string> read_note_metadata(Connection& conn, std::string_view note_id) {
  SQLite::Statement stmt(conn.sqlite(), "SELECT COALESCE(metadata, '{}') FROM notes WHERE id = ?1");
  stmt.bind(1, std::string(note_id));
  return stored_metadata(stmt);
}

std::optional<std::string> read_note_metadata_at(Connection& conn, std::string_view file_path) {
  SQLite::Statement stmt(conn.sqlite(), "SELECT COALESCE(metadata, '{}') FROM notes WHERE file_path = ?1");
  stmt.bind(1, db::normalize_note_path(file_path));
  return stored_metadata(stmt);
}

std::optional<Json> read_stored_json(std::string_view text) {
  try {
    json::StrictOptions options;
    options.reject_duplicates = false;
    return json::parse_strict(text, options);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

std::string merged_note_metadata(const std::optional<std::string>& stored, const Json& members,
                                 StoredMetadata policy) {
  const bool refuse = policy == StoredMetadata::must_be_object;
  const auto refused = [](const std::string& why) { return DbError(why, 0, DbErrorKind::conversion); };
  constexpr const char* kNotAnObject = "note metadata is not a JSON object";
  // No stored text means a value that was not TEXT; under start_afresh it falls through to the
  // empty object.
  if (!stored && refuse) throw refused(kNotAnObject);
  Json value = Json::object();
  if (stored) {
    try {
      json::StrictOptions options;
      options.reject_duplicates = false;
      value = json::parse_strict(*stored, options);
    } catch (const std::exception& e) {
      if (refuse) throw refused(e.what());
      value = Json::object();
    }
    if (!value.is_object()) {
      if (refuse) throw refused(kNotAnObject);
      value = Json::object();
    }
  }
  // The merge is shallow: {"a":{"x":1},"b":2} with {"a":{"y":3}} over it gives
  // {"a":{"y":3},"b":2}, so a nested object is replaced whole.
  for (const auto& [name, member] : members.items()) value[name] = member;
  return json::sort_members(value).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void write_note_metadata(Connection& conn, std::string_view note_id, const std::string& text) {
  SQLite::Statement stmt(conn.sqlite(), "UPDATE notes SET metadata = ?1, updated_at = updated_at WHERE id = ?2");
  stmt.bind(1, text);
  stmt.bind(2, std::string(note_id));
  stmt.exec();
}

int write_database_status(Connection& conn, const std::string& note_id, const std::string& status) {
  // json_type raises an error on malformed JSON, so the CASE lets it run only after json_valid has
  // passed; a NULL column takes the ELSE. A matching row counts as changed even if its status was
  // already the same.
  auto stmt = conn.prepare_cached(
      "UPDATE notes SET metadata = CASE WHEN ?2 = 'unset' "
      "THEN json_remove(metadata, '$.database_status') "
      "ELSE json_set(metadata, '$.database_status', ?2) END "
      "WHERE id = ?1 AND is_trashed = FALSE "
      "AND CASE WHEN json_valid(metadata) THEN json_type(metadata) = 'object' ELSE FALSE END");
  stmt->bind(1, note_id);
  stmt->bind(2, status);
  return stmt->exec();
}

}  // namespace quillora::db::queries
