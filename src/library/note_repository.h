// The notes library's note operations: every change to a note file together
// with its rows, in one transaction, with the file steps undone when the
// transaction fails.
//
// All operations take the writer connection, already locked by the caller,
// who also holds the local operation lock around file-changing calls. Nothing
// here takes a lock. Failures throw RepositoryError (note_repository_atomic.h).
// Moves into place that must not replace use RENAME_NOREPLACE, so a file that
// appears at a target after the existence check is never destroyed.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "library/library_metadata.h"
#include "library/note_repository_atomic.h"
#include "library/note_repository_resources.h"
#include "library/portable_names.h"

namespace quillora::db {
class Connection;
}
namespace quillora::library {
class Transaction;
}

namespace quillora::note_repository {

struct SavedNote {
  std::string id;
  std::string title;
  std::string file_path;
  bool operator==(const SavedNote&) const = default;
};
void to_json(Json& j, const SavedNote& s);

inline constexpr std::string_view kNoRowsText = "Query returned no rows";
inline constexpr unsigned kMaxNameCounter = 9999;

// --- saving ---
// Writes the file, then indexes it (note_index::index_note); with the notes
// root, the file's fingerprint is recorded in the same transaction.
SavedNote save_note(db::Connection& conn, const std::filesystem::path& file, std::string_view content,
                    const std::optional<std::filesystem::path>& notes_root = std::nullopt);
SavedNote create_note_file(db::Connection& conn, const std::filesystem::path& folder,
                           std::string_view title, std::string_view content,
                           const std::optional<std::filesystem::path>& notes_root = std::nullopt);
// Sets one member of the note's metadata object, which is stored compactly with
// its members in ascending byte order at every level.
SavedNote save_imported_note(db::Connection& conn, const std::filesystem::path& file,
                             const std::string& content, const std::filesystem::path& notes_root,
                             std::string_view metadata_key, const Json& metadata_value);
// The rows of save_imported_note for a file that already holds `content`
// (what a stop after the file's rename and before its rows left behind).
SavedNote index_imported_note(db::Connection& conn, const std::filesystem::path& file,
                              const std::string& content, const std::filesystem::path& notes_root,
                              std::string_view metadata_key, const Json& metadata_value);
// The rows of save_imported_note in a transaction that stays open, for a
// caller that writes the file meanwhile (the rows may be written on another
// thread while the connection is the caller's alone). commit() records the
// file's index state, so the file must hold `content` by then; destroyed
// without commit(), the rows are rolled back. `content` must outlive it.
class ImportedNoteRows {
 public:
  ImportedNoteRows(db::Connection& conn, const std::filesystem::path& file, const std::string& content,
                   std::string_view metadata_key, const Json& metadata_value);
  ImportedNoteRows(const ImportedNoteRows&) = delete;
  ImportedNoteRows& operator=(const ImportedNoteRows&) = delete;
  ~ImportedNoteRows();
  SavedNote commit(const std::filesystem::path& notes_root);

 private:
  db::Connection& conn_;
  std::filesystem::path file_;
  const std::string& content_;
  std::unique_ptr<library::Transaction> tx_;
  SavedNote saved_;
};
void check_name_not_deleted(db::Connection& conn, const std::filesystem::path& file,
                            const std::filesystem::path& notes_root);
void remove_stale_index(db::Connection& conn, const std::filesystem::path& file,
                        const std::filesystem::path& notes_root);

// --- sync paths ---
std::string sync_rel_path(const std::filesystem::path& file, const std::filesystem::path& notes_root);

// --- move and copy ---
std::string move_note(db::Connection& conn, const std::filesystem::path& source,
                      const std::filesystem::path& target,
                      const std::optional<std::filesystem::path>& notes_root,
                      const std::optional<std::string>& title);
void update_moved_note_rows(db::Connection& conn, std::string_view source_text,
                            std::string_view target_text, std::string_view new_title,
                            std::string_view new_content,
                            const std::optional<std::filesystem::path>& notes_root,
                            const std::filesystem::path& source, std::string_view old_content,
                            const library_metadata::TagSidecarMove& sidecar);
// Throws SQLite::Exception (or the no-rows error as one) unchanged.
void update_note_path(db::Connection& conn, std::string_view old_text, std::string_view new_text);
std::string copy_note(db::Connection& conn, const std::filesystem::path& source,
                      const std::filesystem::path& target);

// --- trash, tombstones, restore ---
// With a sync target (a deletion another device made) a note the index does
// not hold is trashed as well, its entry listing no note. Returns the sync
// paths that left the notes folder (the note's and its resources'), none
// without a notes root.
std::vector<std::string> trash_note(db::Connection& conn, const std::filesystem::path& note,
                                    const std::optional<std::filesystem::path>& notes_root,
                                    const std::optional<std::string>& sync_target_id);
std::string record_tombstone(db::Connection& conn, const std::filesystem::path& file,
                             const std::filesystem::path& notes_root, std::string_view bytes);
void restore_trash_entry(db::Connection& conn, std::string_view entry_id);

}  // namespace quillora::note_repository
