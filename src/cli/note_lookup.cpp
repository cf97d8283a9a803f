#include "cli/note_lookup.h"

#include <algorithm>

#include "handover/cli_database.h"
#include "handover/folder_index.h"
#include "handover/note_files.h"
#include "core/error.h"
#include "core/text.h"
#include "db/connection.h"

namespace quillora::cli {

using handover::NoteRef;
using handover::index_notes_folder;
using handover::open_cli_database;

std::string normalized_path_key(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return text::to_lower_full(slashed);
}

bool note_matches(const NoteRef& row, std::string_view reference, std::string_view needle) {
  if (row.id == reference) return true;
  if (text::ascii_lower(row.title) == text::ascii_lower(reference)) return true;
  const std::string key = normalized_path_key(row.path);
  if (key == needle) return true;
  return key.size() > needle.size() && key.ends_with(needle) &&
         key[key.size() - needle.size() - 1] == '/';
}

namespace {

// The needle's file name: the text after its last "/".
std::string_view file_name_of(std::string_view needle) {
  const auto slash = needle.find_last_of('/');
  return slash == std::string_view::npos ? needle : needle.substr(slash + 1);
}

// Whether the name holds a character outside ASCII that has another case:
// rows that match it in full lower case may differ from it beyond what
// NOCASE folds, so the lookup cannot narrow by the file name index.
bool has_wide_case(std::string_view name) {
  for (char32_t c : text::to_u32(name)) {
    if (c < 0x80) continue;
    const std::string one = text::to_utf8(std::u32string(1, c));
    if (text::to_upper_full(one) != one || text::to_lower_full(one) != one) return true;
  }
  return false;
}

// Every active row a rule can match, newest first (ties by id, as the
// active-notes index orders them). Each rule implies an indexed equality: the
// id; the title up to ASCII case (NOCASE); or, for a path, the file name up
// to ASCII case (idx_notes_file_name), since a whole or trailing path match
// ends in the same name. One OR over the three would have the planner walk
// every active row in date order and read each; three lookups joined by rowid
// read only the candidates.
constexpr const char* kIndexedCandidates =
    "SELECT id, title, file_path FROM notes WHERE rowid IN ("
    "SELECT rowid FROM notes WHERE id = ?1 "
    "UNION ALL SELECT rowid FROM notes WHERE is_trashed = FALSE AND title = ?1 COLLATE NOCASE "
    "UNION ALL SELECT rowid FROM notes "
    "WHERE substr(file_path, length(rtrim(file_path, replace(file_path, '/', ''))) + 1) = ?2 COLLATE NOCASE) "
    "AND is_trashed = FALSE ORDER BY updated_at DESC, id";
constexpr const char* kEveryRow =
    "SELECT id, title, file_path FROM notes WHERE is_trashed = FALSE ORDER BY updated_at DESC, id";

}  // namespace

std::optional<NoteRef> find_note(std::string_view reference, const std::filesystem::path& notes_dir) {
  index_notes_folder(notes_dir);
  const std::string needle = normalized_path_key(reference);
  const std::string_view name = file_name_of(needle);
  auto conn = open_cli_database();
  return db::translate_errors([&]() -> std::optional<NoteRef> {
    const bool narrowed = !has_wide_case(name);
    SQLite::Statement stmt(conn->sqlite(), narrowed ? kIndexedCandidates : kEveryRow);
    if (narrowed) {
      stmt.bind(1, std::string(reference));
      stmt.bind(2, std::string(name));
    }
    while (stmt.executeStep()) {
      if (!db::column_is_text(stmt, 0) || !db::column_is_text(stmt, 1) || !db::column_is_text(stmt, 2)) {
        continue;
      }
      NoteRef row{stmt.getColumn(0).getString(), stmt.getColumn(1).getString(),
                  stmt.getColumn(2).getString()};
      if (note_matches(row, reference, needle)) return row;
    }
    return std::nullopt;
  });
}

NoteRef resolve_note(std::string_view reference, const std::filesystem::path& notes_dir) {
  if (auto note = find_note(reference, notes_dir)) return *note;
  throw Error(std::string(kNoteNotFound) + std::string(reference));
}

}  // namespace quillora::cli
