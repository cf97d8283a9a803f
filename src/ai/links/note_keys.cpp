/*
 * Gives notes keys and tells whether a pair of them is recorded as ignored. A single check queries
 * the table, while IgnoredPairs loads the root's rows once and answers from memory. Both sort the
 * two keys first, so the order of the notes does not matter.
 */
#include "ai/links/note_keys.h"

#include "core/path_text.h"
#include "db/connection.h"
#include "db/note_rows.h"

namespace quillora::ai::links {

// An indexed note is known by its id; the path serves only when the index has no row for it.
std::string note_key(db::Connection& conn, std::string_view note_path) {
  if (auto id = db::queries::note_id_by_path(conn, note_path)) return "id:" + *id;
  return "path:" + std::string(note_path);
}

// The smaller key comes first, so (a, b) and (b, a) give the same pair. Rows must be stored in
// this order to be found.
std::pair<std::string, std::string> link_pair_keys(db::Connection& conn, std::string_view a, std::string_view b) {
  std::string first = note_key(conn, a);
  std::string second = note_key(conn, b);
  if (second < first) std::swap(first, second);
  return {std::move(first), std::move(second)};
}

bool is_pair_ignored(db::Connection& conn, const std::filesystem::path& root, std::string_view source_path,
                     std::string_view target_path) {
  const auto [first, second] = link_pair_keys(conn, source_path, target_path);
  return db::translate_errors([&] {
    auto stmt = conn.prepare_cached(
        "SELECT EXISTS(SELECT 1 FROM ai_link_ignored WHERE root=?1 AND source_key=?2 AND target_key=?3)");
    stmt->bind(1, path_text::path_to_text(root));
    stmt->bind(2, first);
    stmt->bind(3, second);
    stmt->executeStep();
    return db::column_int64(*stmt, 0) != 0;
  });
}

// Later changes to the table are not seen by this object.
IgnoredPairs::IgnoredPairs(db::Connection& conn, const std::filesystem::path& root) : conn_(conn) {
  db::translate_errors([&] {
    auto stmt = conn.prepare_cached("SELECT source_key,target_key FROM ai_link_ignored WHERE root=?1");
    stmt->bind(1, path_text::path_to_text(root));
    while (stmt->executeStep()) pairs_.emplace(db::column_text(*stmt, 0), db::column_text(*stmt, 1));
  });
}

// The index is asked once per path text; the answer is kept for the object's life.
const std::string& IgnoredPairs::key_of(std::string_view path) {
  auto it = keys_.find(std::string(path));
  if (it == keys_.end()) it = keys_.emplace(std::string(path), note_key(conn_, path)).first;
  return it->second;
}

bool IgnoredPairs::ignored(std::string_view source_path, std::string_view target_path) {
  // With nothing ignored, no note key is looked up at all.
  if (pairs_.empty()) return false;
  // These are copies on purpose: swapping references would exchange the values held in the cache.
  std::string first = key_of(source_path);
  std::string second = key_of(target_path);
  if (second < first) std::swap(first, second);
  return pairs_.contains({first, second});
}

}  // namespace quillora::ai::links
