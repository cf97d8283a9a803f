/*
 * Writes what the database holds about one note: its row with merged metadata, its links and the
 * fingerprint of its file. Each piece runs through step(), which turns failures into an IndexError
 * naming the step that broke. index_note joins the pieces so that they take effect together or not
 * at all, inside the caller's transaction if one is open and in its own otherwise. The single
 * writers open no transaction, so grouping them is up to their caller.
 */
#include "library/note_index.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <memory>

#include "core/log.h"
#include "core/uuid.h"
#include "db/note_paths.h"
#include "core/note_text.h"
#include "db/fingerprints.h"
#include "db/note_links.h"
#include "db/note_metadata.h"
#include "db/note_rows.h"
#include "db/transaction.h"
#include "library/knowledge_metadata.h"

namespace quillora::note_index {

namespace {

namespace queries = db::queries;

using Hook = std::function<void(Step)>;

// The slot is shared by all threads and must be accessed only through the atomic shared_ptr
// functions. A reader's copy keeps a hook alive while it runs, even if another is set meanwhile.
std::shared_ptr<const Hook>& hook_slot() {
  static std::shared_ptr<const Hook> slot;
  return slot;
}

// Runs one step: the test hook first, then `f`; every failure becomes the
// step's IndexError.
template <class F>
decltype(auto) step(Step which, F&& f) {
  try {
    // Called inside the try, so an exception thrown by the hook is reported as a failure of this
    // step.
    if (auto hook = std::atomic_load(&hook_slot())) (*hook)(which);
    return db::translate_errors(std::forward<F>(f));
  } catch (const IndexError&) {
    // An IndexError already names its step and passes unchanged; the broader handlers below could
    // relabel it.
    throw;
  } catch (const db::DbError& e) {
    throw IndexError(which, e);
  } catch (const std::exception& e) {
    throw IndexError(which, std::string(e.what()));
  }
}

// The metadata text the row is written with: the stored object ("{}" for a
// new row), the knowledge members over it, then the caller's members.
std::string metadata_text(db::Connection& conn, const NoteText& note) {
  return step(Step::metadata, [&] {
    std::optional<std::string> stored;
    try {
      stored = db::translate_errors([&] { return queries::read_note_metadata_at(conn, note.file_path); });
    } catch (const db::DbError& e) {
      // Writing after a failed read would drop the keys other parts stored.
      throw db::DbError(std::string(library::kReadFailed) + e.what(), e.extended_code, e.kind);
    }
    std::string text =
        library::knowledge_metadata_text(stored, library::knowledge_facts(note.title, note.file_path, note.content));
    // Merged last, so the caller's members win over both stored and computed ones.
    if (note.metadata_members)
      text = queries::merged_note_metadata(text, *note.metadata_members, queries::StoredMetadata::must_be_object);
    return text;
  });
}

void log_failure(std::string_view path, const IndexError& e) {
  log::get("quillora_lib::library::note_index")
      ->warn("Indexing {} failed at its {}: {}", path, step_name(e.step), e.what());
}

// A savepoint inside the caller's transaction, rolled back unless released.
class Savepoint {
 public:
  // Must be created inside an open transaction and ended with release(); leaving the scope by an
  // exception undoes just this note's writes and keeps the caller's earlier ones.
  explicit Savepoint(db::Connection& conn) : conn_(conn) {
    db::translate_errors([&] { conn_.execute_batch("SAVEPOINT note_index"); });
  }
  ~Savepoint() {
    if (open_) {
      try {
        // ROLLBACK TO undoes the writes but leaves the savepoint on the stack, so RELEASE has to
        // follow. Errors are caught because a destructor must not throw.
        conn_.execute_batch("ROLLBACK TO note_index; RELEASE note_index");
      } catch (const std::exception& e) {
        // The engine already ended the transaction (it does so on a full disk
        // or an I/O error); the caller's commit then fails and reports it.
        log::get("quillora_lib::library::note_index")->warn("Rolling back a note's index failed: {}", e.what());
      }
    }
  }
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  void release() {
    db::translate_errors([&] { conn_.execute_batch("RELEASE note_index"); });
    // Cleared only after RELEASE succeeds, so a failed release still leads to the rollback.
    open_ = false;
  }

 private:
  db::Connection& conn_;
  bool open_ = true;
};

}  // namespace

std::string_view step_name(Step which) {
  switch (which) {
    case Step::row: return "row";
    case Step::links: return "links";
    case Step::metadata: return "metadata";
    case Step::fingerprint: return "fingerprint";
    case Step::commit: return "commit";
  }
  return "step";
}

// The metadata is built before the row is written because it starts from what the row stores now.
std::string write_note_row(db::Connection& conn, const NoteText& note) {
  const std::string metadata = metadata_text(conn, note);
  return step(Step::row, [&] {
    const std::string candidate = note.new_id.empty() ? uuid::new_v4() : std::string(note.new_id);
    queries::upsert_note(conn, candidate, std::string(note.title), note.content, note.file_path, &metadata);
    // The id is read back by path, since a row that was already there may have a different id from
    // the candidate.
    return queries::note_id_by_path(conn, note.file_path).value_or(candidate);
  });
}

void write_note_links(db::Connection& conn, const std::string& id, std::string_view content) {
  step(Step::links, [&] { queries::update_backlinks(conn, id, note_text::extract_wiki_links(content)); });
}

// For callers that already hold the link targets; the list replaces the extraction from content.
void write_note_links(db::Connection& conn, const std::string& id, const std::vector<std::string>& targets) {
  step(Step::links, [&] { queries::update_backlinks(conn, id, targets); });
}

void record_note_fingerprint(db::Connection& conn, const IndexedFile& file, std::string_view content) {
  step(Step::fingerprint, [&] { queries::record_index_state(conn, file.root, file.file, content); });
}

void record_note_fingerprint_hash(db::Connection& conn, const IndexedFile& file, const std::string& hash) {
  step(Step::fingerprint, [&] { queries::record_index_state_hash(conn, file.root, file.file, hash); });
}

// The row comes first because the links need its id, and the fingerprint last, after the caller's
// before_fingerprint. That callback runs inside the transaction or savepoint, so throwing from it
// undoes the note's writes as well. Without a file no fingerprint is recorded.
std::string index_note(db::Connection& conn, const NoteText& note, const std::optional<IndexedFile>& file,
                       const std::function<void()>& before_fingerprint) {
  const auto steps = [&] {
    std::string id = write_note_row(conn, note);
    write_note_links(conn, id, note.content);
    if (before_fingerprint) before_fingerprint();
    if (file) record_note_fingerprint(conn, *file, note.content);
    return id;
  };
  try {
    // With a transaction already open, success only releases the savepoint; the writes become
    // permanent when the caller commits.
    if (conn.in_transaction()) {
      Savepoint savepoint(conn);
      std::string id = steps();
      savepoint.release();
      return id;
    }
    // Held in an optional so that failing to begin can be caught apart from the steps and reported
    // as a commit failure.
    std::optional<db::Transaction> tx;
    try {
      tx.emplace(conn);
    } catch (const db::DbError& e) {
      throw IndexError(Step::commit, e);  // the write lock was not had
    }
    std::string id = steps();
    try {
      tx->commit();
    } catch (const db::DbError& e) {
      throw IndexError(Step::commit, e);
    }
    return id;
  } catch (const IndexError& e) {
    log_failure(note.file_path, e);
    throw;
  }
}

// An empty function clears the slot, after which step() runs without a hook.
void set_step_hook(std::function<void(Step)> hook) {
  std::shared_ptr<const Hook> next;
  if (hook) next = std::make_shared<const Hook>(std::move(hook));
  std::atomic_store(&hook_slot(), std::move(next));
}

}  // namespace quillora::note_index
