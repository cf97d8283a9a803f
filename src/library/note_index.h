// The one way a note's text becomes its index rows: the row of its path
// (upserted, its id found), its wiki links, its knowledge metadata and, for
// a file under a notes root, the file's fingerprint, all in one transaction.
//
// index_note runs on the caller's locked writer connection. Outside a
// transaction it opens its own (IMMEDIATE); inside the caller's it works in a
// savepoint. Either way a failed step undoes every step of the note, so the
// fingerprint is recorded only with rows that are whole and the next pass
// indexes the file again. The failure is logged with its text and thrown as
// an IndexError that names the step.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "db/connection.h"

namespace quillora::note_index {

enum class Step { metadata, row, links, fingerprint, commit };

std::string_view step_name(Step step);

// A DbError (its extended code kept, so db::is_busy tells a busy database)
// with the step that failed; what() is the failure's own text.
class IndexError : public db::DbError {
 public:
  IndexError(Step failed, const db::DbError& cause) : db::DbError(cause), step(failed) {}
  IndexError(Step failed, const std::string& text) : db::DbError(text, 1 /* SQLITE_ERROR */), step(failed) {}
  Step step;
};

struct NoteText {
  std::string_view file_path;  // the row's path (stored canonical)
  std::string_view title;
  const std::string& content;
  std::string_view new_id = {};  // the id of a new row; a fresh UUID when empty
  // Members set over the knowledge metadata in the same write (an import's
  // or a clip's own key), or none.
  const Json* metadata_members = nullptr;
};

// Where the note's file lies: its fingerprint is recorded under the root
// (nothing for a file outside it).
struct IndexedFile {
  std::filesystem::path root;
  std::filesystem::path file;
};

// Indexes the note; gives the row's id. `before_fingerprint`, when set, runs
// after the rows are written and before the file is looked at for its
// fingerprint (a writer that places the file meanwhile waits for it there);
// what it throws passes unchanged, the note's steps undone.
std::string index_note(db::Connection& conn, const NoteText& note, const std::optional<IndexedFile>& file = std::nullopt,
                       const std::function<void()>& before_fingerprint = {});

// The steps on their own, for the passes that write a batch of rows before
// the batch's links (so that a link to a note later in the batch resolves)
// inside a transaction of their own. Each throws IndexError.
std::string write_note_row(db::Connection& conn, const NoteText& note);
void write_note_links(db::Connection& conn, const std::string& id, std::string_view content);
// The links as db::extract_wiki_links gives them, for a pass that keeps them
// rather than the text.
void write_note_links(db::Connection& conn, const std::string& id, const std::vector<std::string>& targets);
void record_note_fingerprint(db::Connection& conn, const IndexedFile& file, std::string_view content);
// The fingerprint with the content's SHA-256 (lower-case hex) already made.
void record_note_fingerprint_hash(db::Connection& conn, const IndexedFile& file, const std::string& hash);

// For tests: called before each step with the step; what it throws fails the
// step as the database would. An empty hook removes it.
void set_step_hook(std::function<void(Step)> hook);

}  // namespace quillora::note_index
