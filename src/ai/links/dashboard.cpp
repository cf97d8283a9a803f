/*
 * Collects what the link dashboard shows for one root into a single Json object. Three queries
 * filtered by the root's text supply the batches, the ignored pairs and the job ids; the options
 * come from load_link_options, and each job is then loaded in full and turned into its reply form.
 */
#include "ai/links/dashboard.h"

#include <string>
#include <vector>

#include "ai/links/job_store.h"
#include "core/path_text.h"
#include "db/connection.h"

namespace quillora::ai::links {

Json link_dashboard(db::Connection& conn, const std::filesystem::path& root) {
  // The same text form that insert_link_change and ignore_link_suggestion store, so the rows match
  // by plain equality.
  const std::string key = path_text::path_to_text(root);
  Json history = Json::array();
  Json ignored = Json::array();
  std::vector<std::string> job_ids;
  db::translate_errors([&] {
    // One row per batch, ordered by its first inserted row. remaining counts the changes still
    // pending or applied: a batch of 5 notes with 2 in some other state gives note_count 5 and
    // remaining 3.
    auto stmt = conn.prepare_cached(
        "SELECT batch_id,MIN(created_at),COUNT(*),SUM(CASE WHEN state IN ('pending','applied') THEN 1 ELSE 0 END) "
        "FROM ai_link_changes WHERE root=?1 GROUP BY batch_id ORDER BY MIN(rowid) DESC LIMIT 30");
    stmt->bind(1, key);
    while (stmt->executeStep())
      history.push_back(Json{{"id", db::column_text(*stmt, 0)},
                             {"created_at", db::column_text(*stmt, 1)},
                             {"note_count", static_cast<std::uint64_t>(db::column_int64(*stmt, 2))},
                             {"remaining", static_cast<std::uint64_t>(db::column_int64(*stmt, 3))}});
  });
  db::translate_errors([&] {
    auto stmt = conn.prepare_cached(
        "SELECT source_key,target_key,source_title,target_title FROM ai_link_ignored WHERE root=?1");
    stmt->bind(1, key);
    while (stmt->executeStep())
      ignored.push_back(Json{{"source_key", db::column_text(*stmt, 0)},
                             {"target_key", db::column_text(*stmt, 1)},
                             {"source_title", db::column_text(*stmt, 2)},
                             {"target_title", db::column_text(*stmt, 3)}});
  });
  const LinkOptions options = load_link_options(conn, root);
  // Only the ids are gathered here, so that load_link_job runs after this statement has finished
  // stepping. The vector keeps the newest job first.
  db::translate_errors([&] {
    auto stmt = conn.prepare_cached("SELECT id FROM ai_link_jobs WHERE root=?1 ORDER BY rowid DESC LIMIT 20");
    stmt->bind(1, key);
    while (stmt->executeStep()) job_ids.push_back(db::column_text(*stmt, 0));
  });
  Json jobs = Json::array();
  for (const auto& id : job_ids) jobs.push_back(job_reply(load_link_job(conn, root, id)));
  Json out = Json::object();
  out["options"] = Json(options);
  out["history"] = std::move(history);
  out["ignored"] = std::move(ignored);
  out["jobs"] = std::move(jobs);
  return out;
}

}  // namespace quillora::ai::links
