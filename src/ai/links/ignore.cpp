/*
 * Adds and removes the pairs of notes that the user does not want linked. ignore_link_suggestion
 * starts from a suggestion in a stored job, while unignore_link_pair takes the stored keys
 * directly.
 */
#include "ai/links/ignore.h"

#include "ai/links/job_store.h"
#include "ai/links/note_keys.h"
#include "core/error.h"
#include "core/path_text.h"
#include "db/connection.h"

namespace quillora::ai::links {

void ignore_link_suggestion(db::Connection& conn, const std::filesystem::path& root, std::string_view job_id,
                            std::string_view suggestion_id) {
  // The job is only read: the suggestion stays in it, and applying it later is refused by the
  // ignored-pair check in apply_link_plan.
  const LinkJob job = load_link_job(conn, root, job_id);
  const LinkSuggestion* found = nullptr;
  for (const auto& s : job.suggestions)
    if (s.id == suggestion_id) {
      found = &s;
      break;
    }
  if (!found) throw Error(std::string(kNoSuggestion));
  // The keys come from link_pair_keys, not from the raw paths; the titles are stored beside them
  // for the dashboard's list.
  const auto [first, second] = link_pair_keys(conn, found->source_path, found->target_path);
  db::translate_errors([&] {
    auto stmt = conn.prepare_cached(
        "INSERT OR REPLACE INTO ai_link_ignored(root,source_key,target_key,source_title,target_title) "
        "VALUES(?1,?2,?3,?4,?5)");
    stmt->bind(1, path_text::path_to_text(root));
    stmt->bind(2, first);
    stmt->bind(3, second);
    stmt->bind(4, found->source_title);
    stmt->bind(5, found->target_title);
    stmt->exec();
  });
}

// Expects the two keys in the order they were stored, as the dashboard returns them. An unknown
// pair deletes nothing and is no error.
void unignore_link_pair(db::Connection& conn, const std::filesystem::path& root, std::string_view source_key,
                        std::string_view target_key) {
  const std::string key = path_text::path_to_text(root);
  db::translate_errors([&] {
    {
      auto stmt = conn.prepare_cached("DELETE FROM ai_link_ignored WHERE root=?1 AND source_key=?2 AND target_key=?3");
      stmt->bind(1, key);
      stmt->bind(2, std::string(source_key));
      stmt->bind(3, std::string(target_key));
      stmt->exec();
    }
    // Clears the cache rows of the whole root, not just those of this pair, even when no pair was
    // deleted.
    auto stmt = conn.prepare_cached("DELETE FROM ai_link_auto_cache WHERE root=?1");
    stmt->bind(1, key);
    stmt->exec();
  });
}

}  // namespace quillora::ai::links
