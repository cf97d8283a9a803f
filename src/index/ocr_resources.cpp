/*
 * Compares the attachments that note texts reference now with the rows kept in search_resources.
 * The walk over the files yields fresh records and, beside them, one set of (note id, path) pairs;
 * that set decides which stored pairs are stale, so the walk has to finish before the deletion
 * starts. The rows that remain are folded to one state per pair and laid over the fresh records.
 * Database rows are copied into plain vectors and maps first, which is what lets the slow disk
 * work run between the locked steps.
 */
#include "index/ocr_resources.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "access/path_policy.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/hash.h"
#include "core/path_text.h"
#include "core/text.h"
#include "db/transaction.h"
#include "index/attachment_references.h"
#include "index/attachment_text_store.h"
#include "index/document_sections.h"
#include "index/sql_rows.h"
#include "platform/fd.h"

namespace quillora::index {
namespace fs = std::filesystem;

namespace {

using Pair = std::pair<std::string, std::string>;  // note id, resource path

// Text copy of a notes row, so the walk over the files needs neither an open statement nor the
// lock.
struct NoteRow {
  std::string id;
  std::string title;
  std::string file_path;
  std::string content;
};

// The rows of one pair folded together: min_hash is the smallest stored hash, the three counters
// tell how many rows have each status, and error_message stays unset when no row carries one.
struct StoredState {
  std::string min_hash;
  std::uint32_t complete = 0;
  std::uint32_t errors = 0;
  std::uint32_t ignored = 0;
  std::optional<std::string> error_message;
  std::string engine;
};

// SQL counterpart of kind_selected; both must pick the same types for a given value. The results
// are fixed literals, so callers can join them into a query without binding, and "1 = 1" keeps the
// text valid after WHERE or AND.
std::string kind_condition(ResourceKinds kinds) {
  switch (kinds) {
    case ResourceKinds::documents:
      return "resource_type = 'document'";
    case ResourceKinds::all_but_documents:
      return "resource_type <> 'document'";
    case ResourceKinds::all:
      break;
  }
  return "1 = 1";
}

// Counterpart of kind_condition for files found on disk; a change to one needs the same change in
// the other.
bool kind_selected(ResourceKinds kinds, AttachmentType type) {
  switch (kinds) {
    case ResourceKinds::documents:
      return type == AttachmentType::document;
    case ResourceKinds::all_but_documents:
      return type != AttachmentType::document;
    case ResourceKinds::all:
      break;
  }
  return true;
}

std::vector<NoteRow> active_notes(db::ConnectionCell& cell) {
  std::vector<NoteRow> notes;
  std::lock_guard lock(cell.mutex);
  // Held in an optional so the statement outlives the try block that prepares it. Only a failure
  // to prepare throws with the prefix; read_rows_leniently deals with failing steps itself.
  std::optional<db::CachedStatement> stmt;
  try {
    stmt.emplace(db::translate_errors([&] {
      return cell.connection->prepare_cached(
          "SELECT id, title, file_path, COALESCE(content, '') FROM notes WHERE is_trashed = FALSE");
    }));
  } catch (const db::DbError& e) {
    throw_prefixed(kReadNotesFailed, e);
  }
  read_rows_leniently(**stmt, [&](SQLite::Statement& row) {
    notes.push_back({db::column_text(row, 0), db::column_text(row, 1), db::column_text(row, 2),
                     db::column_text(row, 3)});
  });
  return notes;
}

// The SHA-256 of the file, or the error text that replaces it.
std::expected<std::string, std::string> hash_file(const fs::path& path) {
  // An open failure is returned with a prefix and a read failure as bare text; neither throws, so
  // one unreadable file cannot end the listing.
  const platform::Fd fd = platform::open_path(path, O_RDONLY);
  if (!fd) return std::unexpected(std::string(kReadResourceOpenFailed) + error_text::io_errno(errno));
  hash::Sha256 digest;
  std::string buffer(hash::kFileBlockBytes, '\0');
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A read broken off by a signal is repeated, since no data was lost.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(error_text::io_errno(errno));
    if (n == 0) break;
    // Only the n bytes just read count; after a short read the rest of the buffer still holds
    // older data.
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return digest.finish_hex();
}

// Fills seen as a second result, which delete_stale_pairs relies on afterwards.
std::vector<OcrResource> discover(const fs::path& root, const std::vector<NoteRow>& notes, ResourceKinds kinds,
                                  std::set<Pair>& seen) {
  std::vector<OcrResource> out;
  std::error_code ec;
  for (const auto& note : notes) {
    // canonical fails for a file that does not exist, so a note whose file has gone adds no pairs,
    // and its stored rows under the folder count as stale.
    const fs::path note_path = fs::canonical(note.file_path, ec);
    if (ec || !path_policy::is_inside(note_path, root)) continue;
    for (const auto& reference : extract_attachment_references(note.content)) {
      const auto resolved = resolve_attachment_reference(note_path, reference);
      if (!resolved) continue;
      const std::string resource_text = path_text::path_to_text(*resolved);
      if (!path_policy::is_inside(*resolved, root)) continue;
      // The pair is recorded before the type is checked, so a referenced file of another kind
      // still counts as seen. A second reference to the same file in one note stops here and gives
      // no second record.
      if (!seen.emplace(note.id, resource_text).second) continue;
      const auto type = attachment_type_for_path(*resolved);
      if (!type || !kind_selected(kinds, *type)) continue;

      OcrResource record;
      record.note_id = note.id;
      record.note_title = note.title;
      record.note_path = note.file_path;
      record.resource_path = resource_text;
      record.resource_type = std::string(attachment_type_text(*type));
      if (*type == AttachmentType::document) {
        const auto size = fs::file_size(*resolved, ec);
        // A size that cannot be read ends the whole listing, unlike a failing hash, which only
        // marks its own record.
        if (ec) throw Error(error_text::io(ec));
        // The limit itself is still accepted: 41943040 bytes pass, 41943041 do not.
        if (size > kMaxDocumentBytes) record.error_message = std::string(kDocumentTooLarge);
      }
      // From here a record has either a hash or an error message. merge_stored_state skips records
      // without a hash, so the message set here survives.
      if (!record.error_message) {
        auto hashed = hash_file(*resolved);
        if (hashed)
          record.resource_hash = std::move(*hashed);
        else
          record.error_message = std::move(hashed.error());
      }
      record.resource_name = *type == AttachmentType::document
                                 ? document_index::attachment_display_name(note.content, note_path, *resolved)
                                 : resource_file_name(resolved->native());
      record.status = std::string(record.error_message ? kStatusError : kStatusPending);
      out.push_back(std::move(record));
    }
  }
  return out;
}

void delete_stale_pairs(db::ConnectionCell& cell, const std::string& prefix, ResourceKinds kinds,
                        const std::set<Pair>& seen) {
  // Stale pairs are gathered before anything is deleted, so no statement is still walking the
  // table while its rows go.
  std::vector<Pair> stale;
  {
    std::lock_guard lock(cell.mutex);
    try {
      db::translate_errors([&] {
        auto stmt = cell.connection->prepare_cached(
            "SELECT DISTINCT note_id, resource_path FROM search_resources WHERE " + note_path_prefix_sql("note_path") +
            " AND " + kind_condition(kinds));
        stmt->bind(1, prefix);
        // A row that cannot be read never reaches the list and is therefore kept.
        read_rows_leniently(*stmt, [&](SQLite::Statement& row) {
          Pair pair{db::column_text(row, 0), db::column_text(row, 1)};
          if (!seen.contains(pair)) stale.push_back(std::move(pair));
        });
      });
    } catch (const db::DbError& e) {
      throw_prefixed(kReadStalePairsFailed, e);
    }
  }
  if (stale.empty()) return;

  std::lock_guard lock(cell.mutex);
  db::Connection& conn = *cell.connection;
  // The optional lets the transaction outlive the try block that opens it; if a delete throws, it
  // is destroyed without a commit.
  std::optional<db::Transaction> tx;
  try {
    tx.emplace(conn);
  } catch (const db::DbError& e) {
    throw Error(e.what());
  }
  try {
    db::translate_errors([&] {
      for (const auto& [note_id, resource_path] : stale) {
        auto stmt = conn.prepare_cached("DELETE FROM search_resources WHERE note_id = ?1 AND resource_path = ?2");
        stmt->bind(1, note_id);
        stmt->bind(2, resource_path);
        stmt->exec();
      }
    });
  } catch (const db::DbError& e) {
    throw_prefixed(kDeleteStaleFailed, e);
  }
  try {
    tx->commit();
  } catch (const db::DbError& e) {
    throw_prefixed(kCommitStaleFailed, e);
  }
}

// A comparison is 1 or 0 in SQLite, so each SUM counts rows: two complete rows and one failed row
// give complete 2 and errors 1. MAX skips nulls, so error_message is null only when no row of the
// pair has one.
std::map<Pair, StoredState> stored_states(db::ConnectionCell& cell, ResourceKinds kinds) {
  std::map<Pair, StoredState> states;
  std::lock_guard lock(cell.mutex);
  try {
    db::translate_errors([&] {
      auto stmt = cell.connection->prepare_cached(
          "SELECT note_id, resource_path, MIN(resource_hash), SUM(status = 'complete'), SUM(status = 'error'),"
          " SUM(status = 'ignored'), MAX(error_message), MAX(engine) FROM search_resources WHERE " +
          kind_condition(kinds) + " GROUP BY note_id, resource_path");
      read_rows_leniently(*stmt, [&](SQLite::Statement& row) {
        StoredState state{db::column_text(row, 2), db::column_u32(row, 3),  db::column_u32(row, 4),
                          db::column_u32(row, 5),  db::column_text_or_null(row, 6), db::column_text(row, 7)};
        states.emplace(Pair{db::column_text(row, 0), db::column_text(row, 1)}, std::move(state));
      });
    });
  } catch (const db::DbError& e) {
    throw_prefixed(kReadStoredStateFailed, e);
  }
  return states;
}

void merge_stored_state(std::vector<OcrResource>& records, const std::map<Pair, StoredState>& states) {
  for (auto& record : records) {
    if (record.resource_hash.empty()) continue;
    const auto it = states.find(Pair{record.note_id, record.resource_path});
    if (it == states.end()) continue;
    const StoredState& state = it->second;
    // For documents the engine must match as well, so a changed kDocumentEngineKey turns them back
    // to pending although the file is the same.
    const bool current = state.min_hash == record.resource_hash &&
                         (record.resource_type != attachment_type_text(AttachmentType::document) ||
                          state.engine == document_index::kDocumentEngineKey);
    std::string_view status = kStatusPending;
    if (current) {
      // One failed row outweighs the finished ones: complete 4 and errors 1 give an error record
      // with indexed_pages 4.
      if (state.errors > 0)
        status = kStatusError;
      else if (state.complete > 0)
        status = kStatusComplete;
      else if (state.ignored > 0)
        status = kStatusIgnored;
    }
    record.status = std::string(status);
    record.indexed_pages = state.complete;
    record.error_message = state.error_message;
  }
}

}  // namespace

std::vector<OcrResource> discover_note_resources(std::string_view notes_dir, db::DbState& db, ResourceKinds kinds) {
  std::error_code ec;
  const fs::path folder(notes_dir);
  if (!fs::exists(folder, ec) || ec) return {};

  const std::vector<NoteRow> notes = active_notes(*db.writer);
  const fs::path root = fs::canonical(folder, ec);
  if (ec) throw Error(std::string(kInvalidNotesDir) + error_text::io(ec));

  std::set<Pair> seen;
  std::vector<OcrResource> records = discover(root, notes, kinds, seen);
  // Uses the same kinds value as the walk, so rows of types this call did not ask for are left
  // alone.
  delete_stale_pairs(*db.writer, library_note_prefix(path_text::path_to_text(root)), kinds, seen);
  merge_stored_state(records, stored_states(*db.writer, kinds));
  // Records with equal title and name keep the order in which they were found.
  std::stable_sort(records.begin(), records.end(), [](const OcrResource& a, const OcrResource& b) {
    if (a.note_title != b.note_title) return a.note_title < b.note_title;
    return a.resource_name < b.resource_name;
  });
  return records;
}

}  // namespace quillora::index
