/*
 * Opens a fresh database for each test and gives helpers that write and read through that one
 * connection.
 */
#include "support/db_fixture.h"

#include "db/database.h"
#include "db/note_rows.h"

namespace quillora::testing {

DbFixture::DbFixture() : writer_(db::open(db_path())) {
  // Durability is not under test here; skipping fsync keeps each test fast.
  writer_->execute_batch("PRAGMA synchronous=OFF");
}

void DbFixture::add_note(const std::string& id, const std::string& title,
                         const std::string& content, const std::string& path) {
  db::queries::upsert_note(conn(), id, title, content, path);
}

void DbFixture::trash_note(const std::string& id) {
  // An unknown id matches no row and passes silently.
  SQLite::Statement stmt(conn().sqlite(), "UPDATE notes SET is_trashed = TRUE WHERE id = ?1");
  stmt.bind(1, id);
  stmt.exec();
}

std::string DbFixture::text_of(const std::string& sql) {
  SQLite::Statement stmt(conn().sqlite(), sql);
  // Empty text or NULL in the column also gives "", so this result alone does not prove that no
  // row exists.
  if (!stmt.executeStep()) return "";
  return stmt.getColumn(0).getString();
}

std::int64_t DbFixture::int_of(const std::string& sql) {
  SQLite::Statement stmt(conn().sqlite(), sql);
  // -1 keeps a missing row apart from a count of 0; a NULL column reads as 0.
  if (!stmt.executeStep()) return -1;
  return stmt.getColumn(0).getInt64();
}

}  // namespace quillora::testing
