#include "cli/note_lookup.h"

#include <algorithm>

#include "handover/note_ops.h"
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

std::optional<NoteRef> find_note(std::string_view reference, const std::filesystem::path& notes_dir) {
  index_notes_folder(notes_dir);
  const std::string needle = normalized_path_key(reference);
  auto conn = open_cli_database();
  return db::translate_errors([&]() -> std::optional<NoteRef> {
    SQLite::Statement stmt(conn->sqlite(),
                           "SELECT id, title, file_path FROM notes\n"
                           "             WHERE is_trashed = FALSE\n"
                           "             ORDER BY updated_at DESC");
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
