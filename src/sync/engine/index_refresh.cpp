/*
 * Brings the database rows of a single file in line with its content on disk. index_synced_file
 * takes the writer mutex, opens the transaction and hands over to write_synced_file_rows, which
 * reads and indexes a note or passes another file to the tag import. A caller that already holds
 * the mutex and a transaction enters at write_synced_file_rows instead.
 */
#include "sync/engine/index_refresh.h"

#include <mutex>
#include <optional>

#include "core/error.h"
#include "core/error_text.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/transaction.h"
#include "library/library_metadata.h"
#include "library/note_index.h"
#include "library/note_repository_atomic.h"
#include "library/portable_names.h"

namespace quillora::sync::engine {

namespace fs = std::filesystem;

namespace {

// Database failures keep their text; the library's keep "message [kind]".
template <class F>
void database_step(F&& f) {
  try {
    db::translate_errors(std::forward<F>(f));
  } catch (const note_repository::RepositoryError&) {
    throw;
  } catch (const db::DbError& e) {
    throw Error(e.what());
  }
}

}  // namespace

bool is_markdown_note(const fs::path& path) {
  const std::string name = path.filename().native();
  // The last dot decides and must not be the first character: "a.b.md" is a note, while ".md",
  // "a.MD" and "md" are not.
  const auto dot = name.find_last_of('.');
  return dot != std::string::npos && dot != 0 && std::string_view(name).substr(dot + 1) == "md";
}

void write_synced_file_rows(db::Connection& conn, const std::optional<fs::path>& root, const fs::path& path) {
  if (!is_markdown_note(path)) {
    if (!root) return;
    database_step([&] { library_metadata::import_note_tags(conn, *root, path); });
    return;
  }

  const std::string title = note_repository::note_title_from_path(path);
  const std::string candidate = uuid::new_v4();
  // Reading and checking the text come before the first database write, so an unreadable or badly
  // encoded note fails without touching a row.
  auto bytes = note_repository::try_read_file(path);
  if (!bytes) throw Error(std::string(kReadSyncedNoteFailed) + error_text::io(bytes.error()));
  if (!text::is_valid_utf8(*bytes)) throw Error(std::string(kReadSyncedNoteFailed) + "stream did not contain valid UTF-8");
  const std::string& content = *bytes;
  const std::string note_path = text::lossy_utf8(path.native());

  database_step([&] {
    note_index::index_note(conn, {note_path, title, content, candidate});
    if (root) library_metadata::import_note_tags(conn, *root, library_metadata::tags_sidecar_path(path));
  });
}

void index_synced_file(const RoundContext& ctx, const fs::path& path, IndexCommit commit) {
  if (!ctx.db || !ctx.db->writer) return;
  std::lock_guard lock(ctx.db->writer->mutex);
  if (!ctx.db->writer->connection) return;
  db::Connection& conn = *ctx.db->writer->connection;
  // Declared after the lock and before the transaction, so it is still in force at tx.commit() and
  // ends before the mutex is released.
  std::optional<db::UnflushedCommits> unflushed;
  if (commit == IndexCommit::kUnflushed) unflushed.emplace(conn);
  const std::optional<fs::path> root = ctx.current_notes_root();
  // write_synced_file_rows would do nothing in this case, so no transaction is opened for it.
  if (!is_markdown_note(path) && !root) return;
  database_step([&] {
    db::Transaction tx(conn);
    write_synced_file_rows(conn, root, path);
    tx.commit();
  });
}

}  // namespace quillora::sync::engine
