/*
 * Keeps a note's row and its character index in step. upsert_note writes the row under its
 * canonical path, asks note_id_by_path which id that row really has, and hands the id to
 * index_cjk_chars, which writes only the difference between the stored and the wanted characters.
 * remove_note_record finds an id by path and leaves the deleting to delete_note_rows. The writes
 * take several statements, so after a failure the earlier ones stay until the caller's transaction
 * is rolled back.
 */
#include "db/note_rows.h"

#include <algorithm>
#include <iterator>

#include "core/note_text.h"
#include "db/note_paths.h"

namespace quillora::db::queries {

// On a path that already has a row, the update keeps that row's id and note_order and takes it out
// of the trash. Without metadata the column is not named at all, so the stored text survives.
void upsert_note(Connection& conn, const std::string& id, const std::string& title,
                 const std::string& content, std::string_view file_path,
                 const std::string* metadata) {
  std::string canonical = db::normalize_note_path(file_path);
  auto words = static_cast<std::int64_t>(note_text::word_count(content));
  translate_errors([&] {
    // A new row goes to the end of the order: with a highest note_order of 7 it gets 8, and in an
    // empty table MAX is NULL, so COALESCE gives 1.
    auto stmt = conn.prepare_cached(
        metadata ? "INSERT INTO notes (id, title, content, file_path, word_count, updated_at, note_order, metadata) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'), "
                   "COALESCE((SELECT MAX(note_order) + 1 FROM notes), 1), ?6) "
                   "ON CONFLICT(file_path) DO UPDATE SET title=excluded.title, content=excluded.content, "
                   "word_count=excluded.word_count, is_trashed=FALSE, updated_at=datetime('now'), "
                   "metadata=excluded.metadata"
                 : "INSERT INTO notes (id, title, content, file_path, word_count, updated_at, note_order) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'), "
                   "COALESCE((SELECT MAX(note_order) + 1 FROM notes), 1)) "
                   "ON CONFLICT(file_path) DO UPDATE SET title=excluded.title, content=excluded.content, "
                   "word_count=excluded.word_count, is_trashed=FALSE, updated_at=datetime('now')");
    stmt->bind(1, id);
    stmt->bind(2, title);
    // The content is bound in place: a long note is not copied once more.
    // Bound as terminated text, the full-text triggers read it as it is;
    // bound with its length, each would make a terminated copy. Text with
    // a NUL byte keeps its length so that it is stored whole.
    if (content.find('\0') == std::string::npos)
      stmt->bindNoCopy(3, content.c_str());
    else
      stmt->bindNoCopy(3, content);
    stmt->bind(4, canonical);
    stmt->bind(5, words);
    // Only the first form of the statement has a ?6 to bind.
    if (metadata) stmt->bind(6, *metadata);
    try {
      stmt->exec();
    } catch (...) {
      // The cached statement outlives this call while the content was bound by pointer, so the
      // bindings are dropped on failure as well as on success.
      stmt->clearBindings();
      throw;
    }
    stmt->clearBindings();
  });
  // After a conflict the row still has its old id, not the one passed in, and the index must be
  // filed under the id in the table.
  std::string row_id = note_id_by_path(conn, canonical).value_or(id);
  index_cjk_chars(conn, row_id, title, content);
}

std::optional<std::string> note_id_by_path(Connection& conn, std::string_view file_path) {
  std::string canonical = db::normalize_note_path(file_path);
  return translate_errors([&]() -> std::optional<std::string> {
    auto stmt = conn.prepare_cached("SELECT id FROM notes WHERE file_path = ?1");
    stmt->bind(1, canonical);
    if (!stmt->executeStep()) return std::nullopt;
    return column_text(*stmt, 0);
  });
}

void index_cjk_chars(Connection& conn, const std::string& note_id, std::string_view title,
                     std::string_view content) {
  std::vector<std::string> chars = note_text::cjk_characters(title);
  std::vector<std::string> more = note_text::cjk_characters(content);
  chars.insert(chars.end(), more.begin(), more.end());
  // Title and content can share characters; sorting and then dropping neighbours that are equal
  // leaves each once, in the order set_difference needs.
  std::sort(chars.begin(), chars.end());
  chars.erase(std::unique(chars.begin(), chars.end()), chars.end());
  translate_errors([&] {
    // Only the rows that change are written: an edit rarely changes the set,
    // and every row rewritten dirties a page of its own (rows are keyed by
    // character first).
    std::vector<std::string> stored;
    {
      auto q = conn.prepare_cached("SELECT character FROM note_cjk_chars WHERE note_id = ?1");
      q->bind(1, note_id);
      while (q->executeStep()) stored.push_back(q->getColumn(0).getString());
    }
    // The query asks for no order, so the stored side is sorted by the same string comparison as
    // chars.
    std::sort(stored.begin(), stored.end());
    std::vector<std::string> gone, added;
    // With A and B stored and B and C wanted, gone becomes A and added becomes C; B is not
    // touched.
    std::set_difference(stored.begin(), stored.end(), chars.begin(), chars.end(), std::back_inserter(gone));
    std::set_difference(chars.begin(), chars.end(), stored.begin(), stored.end(), std::back_inserter(added));
    if (!gone.empty()) {
      auto del = conn.prepare_cached("DELETE FROM note_cjk_chars WHERE character = ?1 AND note_id = ?2");
      for (const auto& c : gone) {
        del->bind(1, c);
        del->bind(2, note_id);
        del->exec();
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
        // round ends with a reset.
        del->reset();
      }
    }
    auto ins = conn.prepare_cached(
        "INSERT OR IGNORE INTO note_cjk_chars (character, note_id) VALUES (?1, ?2)");
    for (const auto& c : added) {
      ins->bind(1, c);
      ins->bind(2, note_id);
      ins->exec();
      ins->reset();
    }
  });
}

// Trashed notes are returned too; the caller tells them apart by is_trashed.
std::optional<NoteRow> note_row_by_id(Connection& conn, const std::string& id) {
  return translate_errors([&]() -> std::optional<NoteRow> {
    SQLite::Statement stmt(conn.sqlite(),
                           "SELECT id, title, file_path, is_trashed FROM notes WHERE id = ?1");
    stmt.bind(1, id);
    if (!stmt.executeStep()) return std::nullopt;
    return NoteRow{column_text(stmt, 0), column_text(stmt, 1), column_text(stmt, 2),
                   column_bool(stmt, 3)};
  });
}

std::optional<std::string> active_note_path(Connection& conn, const std::string& id) {
  return translate_errors([&]() -> std::optional<std::string> {
    auto stmt = conn.prepare_cached("SELECT file_path FROM notes WHERE id = ?1 AND is_trashed = FALSE");
    stmt->bind(1, id);
    if (!stmt->executeStep()) return std::nullopt;
    return column_text(*stmt, 0);
  });
}

void remove_note_record(Connection& conn, std::string_view note_path) {
  std::string canonical = db::normalize_note_path(note_path);
  // A failed lookup fails the call: the caller's fingerprint must not go
  // while the row stays.
  const std::optional<std::string> id = translate_errors([&]() -> std::optional<std::string> {
    // The stored side is converted as well, so a row whose path still holds backslashes is found:
    // "notes\a.md" matches "notes/a.md".
    SQLite::Statement stmt(conn.sqlite(),
                           "SELECT id FROM notes WHERE REPLACE(file_path, '\\', '/') = ?1");
    stmt.bind(1, canonical);
    if (stmt.executeStep()) return column_text(stmt, 0);
    return std::nullopt;
  });
  if (id) delete_note_rows(conn, *id);
}

void delete_note_rows(Connection& conn, const std::string& id) {
  translate_errors([&] {
    // The rows that refer to the note go before the note itself. The first statement uses the one
    // bound id for both ends, so links from the note and links to it are removed together.
    for (const char* sql : {"DELETE FROM backlinks WHERE source_note_id = ?1 OR target_note_id = ?1",
                            "DELETE FROM note_tags WHERE note_id = ?1",
                            "DELETE FROM notes WHERE id = ?1"}) {
      SQLite::Statement stmt(conn.sqlite(), sql);
      stmt.bind(1, id);
      stmt.exec();
    }
  });
}

}  // namespace quillora::db::queries
