/*
 * Changes tags and their assignments to notes, in the database and in the library's files
 * together. The editing calls go through in_tag_transaction(), which hands their steps a
 * PendingWrites that collects the file writes, commits the rows, and then finishes the files.
 * Within the steps, order matters: a tag's file is marked deleted while its rows still exist, and
 * note sidecars are written once the assignments are final. reconcile_tag_files() stands apart,
 * with a transaction of its own and no PendingWrites here.
 */
#include "library/tag_store.h"

#include <type_traits>

#include "db/tags.h"
#include "library/library_metadata.h"
#include "library/note_repository_atomic.h"
#include "library/transaction.h"

namespace quillora::tag_store {
namespace {

namespace fs = std::filesystem;
using library::sql;
using note_repository::PendingWrites;
using note_repository::RepositoryError;

constexpr std::size_t kMaxTagIds = library_metadata::kMaxNoteTags;
constexpr std::string_view kEditOrigin = "edit";
constexpr std::string_view kDuplicateTagName = "已存在同名标签";

// Bootstraps the library, then runs steps(pending) in one transaction; the
// file writes are finished after COMMIT and put back on any failure.
template <class Steps>
auto in_tag_transaction(db::Connection& conn, const fs::path& root, Steps&& steps) {
  library_metadata::ensure_bootstrapped(conn, root, {});
  library::Transaction tx(conn);
  PendingWrites pending;  // destroyed before tx: files go back before ROLLBACK
  // A void result cannot be stored in a variable, so the two cases need separate branches, with
  // the same order of commits in both.
  if constexpr (std::is_void_v<decltype(steps(pending))>) {
    steps(pending);
    tx.commit();
    note_repository::commit_all(pending);
  } else {
    // The value is held until both commits are through, so a throw from either means the caller
    // gets no result.
    auto value = steps(pending);
    tx.commit();
    note_repository::commit_all(pending);
    return value;
  }
}

void exec(db::Connection& conn, const char* text, auto... values) {
  sql([&] {
    auto stmt = conn.prepare_cached(text);
    int index = 1;
    ((stmt->bind(index++, values)), ...);
    stmt->exec();
  });
}

// A clear refusal for a name that leaves nothing once normalised, and for a
// name another tag already holds, before the shared query is asked.
std::string canonical_tag_name(std::string_view name) {
  auto normalized = db::queries::normalize_tag_name(name);
  if (!normalized) throw RepositoryError::validation(std::string(library_metadata::kTagRuleMessage));
  return *normalized;
}

// NOCASE folds ASCII letters, so "Work" clashes with another tag's "work". The tag's own id is
// left out, which lets a tag change just the case of its own name.
void refuse_name_held_by_other(db::Connection& conn, const std::string& canonical, std::int64_t tag_id) {
  const bool taken = sql([&] {
    auto stmt = conn.prepare_cached("SELECT id FROM tags WHERE name = ?1 COLLATE NOCASE AND id != ?2 LIMIT 1");
    stmt->bind(1, canonical);
    stmt->bind(2, static_cast<int64_t>(tag_id));
    return stmt->executeStep();
  });
  if (taken) throw RepositoryError::conflict(std::string(kDuplicateTagName));
}

// Writes the tag's file even when the assignment was already there and the insert was skipped. The
// note's sidecar is left to the caller, so that set_note_tags() can write it once after many tags.
void assign_tag(db::Connection& conn, const fs::path& root, const std::string& note_id, std::int64_t tag_id,
                PendingWrites& pending) {
  exec(conn, "INSERT OR IGNORE INTO note_tags (note_id, tag_id) VALUES (?1, ?2)", note_id,
       static_cast<int64_t>(tag_id));
  library_metadata::write_tag_file(conn, root, tag_id, false, pending);
}

std::vector<std::string> note_ids_with_tag(db::Connection& conn, std::int64_t tag_id) {
  return sql([&] {
    // Trashed notes keep their assignments but have no sidecar to rewrite.
    auto stmt = conn.prepare_cached(
        "SELECT nt.note_id FROM note_tags nt JOIN notes n ON n.id = nt.note_id "
        "WHERE nt.tag_id=?1 AND n.is_trashed = FALSE");
    stmt->bind(1, static_cast<int64_t>(tag_id));
    std::vector<std::string> ids;
    while (stmt->executeStep()) ids.push_back(db::column_text(*stmt, 0));
    return ids;
  });
}

}  // namespace

db::Tag create_tag(db::Connection& conn, const fs::path& root, const std::string& name, const std::string& color) {
  return in_tag_transaction(conn, root, [&](PendingWrites& pending) {
    library_metadata::validate_tag(name, color);
    // Called for its exception alone; the name goes on to the query as it was given, not in its
    // normalised form.
    canonical_tag_name(name);
    auto tag = sql([&] { return db::queries::find_or_create_tag(conn, name, color); });
    library_metadata::write_tag_file(conn, root, tag.id, false, pending);
    return tag;
  });
}

void update_tag(db::Connection& conn, const fs::path& root, std::int64_t id, const std::string& name,
                const std::string& color) {
  in_tag_transaction(conn, root, [&](PendingWrites& pending) {
    library_metadata::validate_tag(name, color);
    // Asked before the rename, so that a clash is reported as a conflict with a message of its
    // own.
    refuse_name_held_by_other(conn, canonical_tag_name(name), id);
    sql([&] { db::queries::rename_tag_row(conn, id, name, color); });
    // write_tag_file() is given only the id, not the new name or colour, so the row has to be
    // updated first.
    library_metadata::write_tag_file(conn, root, id, false, pending);
  });
}

void delete_tag(db::Connection& conn, const fs::path& root, std::int64_t id) {
  in_tag_transaction(conn, root, [&](PendingWrites& pending) {
    // Comes before the deletes, while the tag's row and its entry in portable_tag_ids can still be
    // found by this id.
    library_metadata::write_tag_file(conn, root, id, true, pending);
    exec(conn, "DELETE FROM note_tags WHERE tag_id=?1", static_cast<int64_t>(id));
    exec(conn, "DELETE FROM tags WHERE id=?1", static_cast<int64_t>(id));
    // The portable entry is kept and only loses its link to the local tag, so the portable id
    // stays on record after the tag is gone.
    exec(conn, "UPDATE portable_tag_ids SET tag_id=NULL WHERE tag_id=?1", static_cast<int64_t>(id));
  });
}

void set_note_tags(db::Connection& conn, const fs::path& root, const std::string& note_id,
                   const std::vector<std::int64_t>& tag_ids) {
  in_tag_transaction(conn, root, [&](PendingWrites& pending) {
    // Checked before the old assignments are deleted, so a list that is too long changes none of
    // them.
    if (tag_ids.size() > kMaxTagIds) throw RepositoryError::validation("选择的标签过多");
    // The list replaces the note's whole set: old assignments go first, and an empty list leaves
    // the note without tags.
    exec(conn, "DELETE FROM note_tags WHERE note_id=?1", note_id);
    for (auto tag_id : tag_ids) assign_tag(conn, root, note_id, tag_id, pending);
    library_metadata::write_note_tag_sidecar(conn, root, note_id, pending, kEditOrigin);
  });
}

void add_note_tag(db::Connection& conn, const fs::path& root, const std::string& note_id, std::int64_t tag_id) {
  in_tag_transaction(conn, root, [&](PendingWrites& pending) {
    assign_tag(conn, root, note_id, tag_id, pending);
    library_metadata::write_note_tag_sidecar(conn, root, note_id, pending, kEditOrigin);
  });
}

// Removing a tag the note does not have deletes no row, yet the sidecar is still written. The
// tag's own file is not touched.
void remove_note_tag(db::Connection& conn, const fs::path& root, const std::string& note_id, std::int64_t tag_id) {
  in_tag_transaction(conn, root, [&](PendingWrites& pending) {
    exec(conn, "DELETE FROM note_tags WHERE note_id = ?1 AND tag_id = ?2", note_id, static_cast<int64_t>(tag_id));
    library_metadata::write_note_tag_sidecar(conn, root, note_id, pending, kEditOrigin);
  });
}

// Moves the source's assignments to the target and then deletes the source. Say tag 3 is merged
// into 7, note A has 3 and note B has both: A gains 7, B keeps the 7 it had, and both lose 3.
void merge_tags(db::Connection& conn, const fs::path& root, std::int64_t source, std::int64_t target) {
  in_tag_transaction(conn, root, [&](PendingWrites& pending) {
    // Without this return, merging a tag into itself would delete it along with its assignments.
    if (source == target) return;
    sql([&] {
      auto stmt = conn.prepare_cached("SELECT id FROM tags WHERE id=?1");
      stmt->bind(1, static_cast<int64_t>(target));
      // A missing target stops the merge before any assignment moves to an id that has no tag.
      if (!stmt->executeStep()) throw db::no_rows_error();
    });
    // Collected now because the source's assignments are gone further down, and the same query
    // would then find no notes.
    const auto affected = note_ids_with_tag(conn, source);
    library_metadata::write_tag_file(conn, root, source, true, pending);
    library_metadata::write_tag_file(conn, root, target, false, pending);
    exec(conn, "INSERT OR IGNORE INTO note_tags(note_id,tag_id) SELECT note_id,?1 FROM note_tags WHERE tag_id=?2",
         static_cast<int64_t>(target), static_cast<int64_t>(source));
    // Clears the source's assignments for every note, including those whose copy to the target was
    // skipped as already present.
    exec(conn, "DELETE FROM note_tags WHERE tag_id=?1", static_cast<int64_t>(source));
    exec(conn, "DELETE FROM tags WHERE id=?1", static_cast<int64_t>(source));
    exec(conn, "UPDATE portable_tag_ids SET tag_id=NULL WHERE tag_id=?1", static_cast<int64_t>(source));
    // Written last, so that each sidecar is made from the assignments after the merge. Trashed
    // notes had their rows moved as well but are not in this list.
    for (const auto& note_id : affected)
      library_metadata::write_note_tag_sidecar(conn, root, note_id, pending, kEditOrigin);
  });
}

// Returns whether the reconcile wrote any row. SQLite's total_changes() adds up the rows inserted,
// updated and deleted on this connection since it was opened, so both readings must come from the
// same connection. A row updated to the value it already had counts as a change too.
bool reconcile_tag_files(db::Connection& conn, const fs::path& folder) {
  const auto total_changes = [&] {
    return db::translate_errors([&] { return conn.sqlite().execAndGet("SELECT total_changes()").getInt64(); });
  };
  const auto before = total_changes();
  {
    library::Transaction tx(conn);
    library_metadata::reconcile(conn, folder);
    tx.commit();
  }
  return total_changes() != before;
}

}  // namespace quillora::tag_store
