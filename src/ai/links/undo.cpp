/*
 * Reverts one batch of inserted links, note by note, while keeping edits made since.
 * undo_link_batch loads the batch's records, finds and reads the current file for each, asks
 * undo_note_content what the text should become, saves it and marks the record undone. A failure
 * is recorded for its note and the loop goes on, so a batch can be partly undone and run again for
 * the rest.
 */
#include "ai/links/undo.h"

#include <set>
#include <vector>

#include "access/path_policy.h"
#include "ai/links/note_ops.h"
#include "core/error.h"
#include "core/path_text.h"
#include "core/regex.h"
#include "db/connection.h"

namespace quillora::ai::links {

namespace fs = std::filesystem;

namespace {

// Matches the two marker forms: group 1 is the id in a span attribute, group 2 the id in an HTML
// comment. Exactly one of them is set per match.
const regex::Regex& marker_pattern() {
  static const regex::Regex re(R"re(data-ai-link-id="([a-zA-Z0-9-]+)"|quillora-ai-link:([a-zA-Z0-9-]+)-->)re");
  return re;
}

// Counts without overlap: "aa" occurs twice in "aaaa". The needle must not be empty, as the search
// would then never advance.
std::size_t count_occurrences(std::string_view hay, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + needle.size())) ++count;
  return count;
}

struct Record {
  std::string id, note_id, file_path, before, after;
};

}  // namespace

std::expected<std::string, std::string> undo_note_content(std::string_view current, std::string_view before,
                                                          std::string_view after) {
  // The cheap, exact cases come first. A note that already equals its old text is returned
  // unchanged, which lets the caller mark the record undone without writing the file.
  if (current == after) return std::string(before);
  if (current == before) return std::string(current);
  // The method relies on the links having been appended: with before "abc" and after "abcXY", the
  // block is "XY". Any other shape gives no block to remove.
  if (after.size() < before.size() || !after.starts_with(before)) return std::unexpected(std::string(kRecordIncomplete));
  const std::string_view block = after.substr(before.size());
  // Exactly one copy can be cut with the text on both sides kept. With none or several, the
  // markers decide instead.
  if (!block.empty() && count_occurrences(current, block) == 1) {
    const auto p = current.find(block);
    std::string out(current.substr(0, p));
    out.append(current.substr(p + block.size()));
    return out;
  }
  std::set<std::string> ids;
  for (const auto& m : marker_pattern().find_all(block))
    ids.insert(std::string(m.matched(1) ? m.group(1) : m.group(2)));
  if (ids.empty()) return std::unexpected(std::string(kNoMarkers));
  std::string work(current);
  for (const auto& id : ids) {
    const std::string escaped = regex::escape(id);
    std::optional<regex::Regex> link;
    try {
      // Matches the whole link for this id, either the span up to its first closing tag or the
      // wiki link followed by its comment. The (?s) flag lets the span's text run over line
      // breaks.
      link.emplace(R"((?s)<span\b[^>]*\bdata-ai-link-id=")" + escaped + R"("[^>]*>.*?</span>|\[\[[^\]]+\]\]<!--quillora-ai-link:)" +
                   escaped + "-->");
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    // The block shows what was originally inserted; its targets are the reference for the
    // comparisons below.
    const auto inserted = link->find(block);
    if (!inserted) return std::unexpected(std::string(kMarkerNotFound));
    const std::string inserted_text(inserted->str());
    const auto matches = link->find_all(work);
    if (matches.size() >= 2) return std::unexpected(std::string(kMarkerCopied));
    const auto inserted_targets = wiki_link_targets(inserted_text);
    // Only the link itself is erased, so other text of the block stays. A changed target counts as
    // the user's edit and stops the undo for the whole note.
    if (matches.size() == 1) {
      if (wiki_link_targets(matches[0].str()) != inserted_targets) return std::unexpected(std::string(kTargetEdited));
      work.erase(matches[0].start(), matches[0].end() - matches[0].start());
      continue;
    }
    // No marker is left. If the target is still linked somewhere, that link may be the inserted
    // one or the user's own, so the undo refuses; if not, the link is already gone and nothing
    // needs cutting.
    const auto all = wiki_link_targets(work);
    for (const auto& t : inserted_targets)
      if (all.contains(t)) return std::unexpected(std::string(kMarkerLost));
  }
  return work;
}

LinkApplyResult undo_link_batch(db::Connection& conn, const path_policy::PathPolicy& policy,
                                std::string_view undo_id) {
  const fs::path root = policy.notes_root();
  const std::string root_key = path_text::path_to_text(root);
  std::vector<Record> records;
  db::translate_errors([&] {
    // Newest first matters when a note has several records: after A to B and B to C, undoing must
    // go from C to B before B to A. Undone rows are left out, so a second run takes only what
    // remains.
    auto stmt = conn.prepare_cached(
        "SELECT id,note_id,file_path,before_content,after_content FROM ai_link_changes WHERE root=?1 AND "
        "batch_id=?2 AND state IN ('pending','applied') ORDER BY rowid DESC");
    stmt->bind(1, root_key);
    stmt->bind(2, std::string(undo_id));
    while (stmt->executeStep())
      records.push_back({db::column_text(*stmt, 0), db::column_text(*stmt, 1), db::column_text(*stmt, 2),
                         db::column_text(*stmt, 3), db::column_text(*stmt, 4)});
  });
  LinkApplyResult result;
  for (const auto& record : records) {
    std::string path = record.file_path;
    try {
      // The note id leads to the present path, so a moved note is still found. Records without an
      // id use the stored path.
      if (!record.note_id.empty()) {
        std::optional<std::string> found;
        db::translate_errors([&] {
          auto stmt = conn.prepare_cached("SELECT file_path FROM notes WHERE id=?1 AND is_trashed=0");
          stmt->bind(1, record.note_id);
          if (stmt->executeStep()) found = db::column_text(*stmt, 0);
        });
        if (!found) throw Error(std::string(kNoteDeleted));
        path = *found;
      }
      const fs::path resolved = resolve_writable_note_path(policy, path, root);
      const std::string current = read_note_text(resolved);
      auto next = undo_note_content(current, record.before, record.after);
      if (!next) throw Error(next.error());
      if (*next != current) {
        // Reads the file again just before saving, so an edit made while the new text was being
        // worked out is not overwritten.
        if (read_note_text(resolved) != current) throw Error(std::string(kChangedBeforeUndo));
        save_note_and_reindex(conn, root, resolved, *next);
      }
      // Has its own handler because the note is already reverted: a failed state update is
      // reported, yet the note still counts as changed.
      try {
        db::translate_errors([&] {
          auto stmt = conn.prepare_cached("UPDATE ai_link_changes SET state='undone' WHERE id=?1");
          stmt->bind(1, record.id);
          stmt->exec();
        });
      } catch (const std::exception& e) {
        result.failures.push_back({path, std::string(kStateUpdateFailed) + e.what()});
      }
      result.changed_paths.push_back(path);
      result.updated_notes.push_back({path, std::move(*next)});
    } catch (const std::exception& e) {
      result.failures.push_back({path, e.what()});
    }
  }
  // The id is handed back only when something failed, so that the same batch can be run again.
  if (!result.failures.empty()) result.undo_id = std::string(undo_id);
  return result;
}

}  // namespace quillora::ai::links
