/*
 * Lets tests call commands by name against an AppState that shares the index database and trusts
 * the notes folder. The helpers first put files and rows in place, writing through the writer
 * connection under its mutex; call and refusal then unwrap the value or the error of a command.
 */
#include "support/ocr_fixture.h"

#include "db/note_rows.h"

namespace quillora::testing {

OcrFixture::OcrFixture()
    : app_(dir_.path() / "data", dir_.path() / "quillora.db"),
      policy_(std::make_shared<path_policy::PathPolicy>(dir_.path() / "data")) {
  gate_.install(app_);
  app_.db = db_;
  // The root is trusted before the policy is stored, so app_ never exposes this policy without it.
  policy_->set_trusted_root(root_);
  app_.policy.store(policy_);
}

std::string OcrFixture::add_note(const std::string& id, const std::string& rel, const std::string& content) {
  // File and row get the same content, and the returned path is the text stored in the row, ready
  // for add_row.
  write(rel, content);
  const std::string path = (root_ / rel).string();
  std::lock_guard lock(db_->writer->mutex);
  db::queries::upsert_note(*db_->writer->connection, id, rel, content, path);
  return path;
}

void OcrFixture::add_row(const std::string& note_id, const std::string& note_path,
                         const std::string& resource_path, const std::string& hash, const std::string& type,
                         int page, const std::string& text, const std::string& status,
                         const std::string& engine, const std::string& indexed_at) {
  std::lock_guard lock(db_->writer->mutex);
  SQLite::Statement stmt(db_->writer->connection->sqlite(),
                         "INSERT INTO search_resources (note_id, note_path, resource_path, resource_hash,"
                         " resource_type, page_number, extracted_text, engine, status, indexed_at)"
                         " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  stmt.bind(1, note_id);
  stmt.bind(2, note_path);
  stmt.bind(3, resource_path);
  stmt.bind(4, hash);
  stmt.bind(5, type);
  stmt.bind(6, page);
  stmt.bind(7, text);
  // Bindings follow the SQL column order, where engine precedes status; the parameters have them
  // the other way round.
  stmt.bind(8, engine);
  stmt.bind(9, status);
  stmt.bind(10, indexed_at);
  stmt.exec();
}

Json OcrFixture::call(const std::string& name, Json args) { return value_of(invoke(app_, name, std::move(args))); }

std::string OcrFixture::refusal(const std::string& name, Json args) {
  return error_of(invoke(app_, name, std::move(args)));
}

}  // namespace quillora::testing
