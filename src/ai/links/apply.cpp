/*
 * Writes chosen link suggestions into their source notes, one source note at a time.
 * run_link_apply finds the suggestions in an in-memory plan or else in a stored job, passes them
 * to apply_link_plan, and afterwards drops those of the changed notes. apply_link_plan first
 * checks the request as a whole, where a failure throws before anything is written, then works
 * through the notes, where a Refusal skips one note and becomes a failure entry. The change row,
 * with the full text before and after, goes in ahead of the save and is marked once the save has
 * succeeded.
 */
#include "ai/links/apply.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "access/path_policy.h"
#include "ai/links/job_store.h"
#include "ai/links/link_section.h"
#include "ai/links/link_state.h"
#include "ai/links/note_keys.h"
#include "ai/links/note_ops.h"
#include "ai/links/note_scan.h"
#include "ai/links/options.h"
#include "core/arena_trim.h"
#include "core/error.h"
#include "core/path_text.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/connection.h"
#include "db/database.h"
#include "db/note_rows.h"
#include "sync/local_operation.h"

namespace quillora::ai::links {

namespace fs = std::filesystem;

namespace {

// Ends the work on one source note. It does not derive from std::exception, so it stays apart from
// the errors that end the whole call; the loop in apply_link_plan catches it.
struct Refusal {
  std::string reason;
};
[[noreturn]] void refuse(std::string_view reason) { throw Refusal{std::string(reason)}; }

// Runs f; a quillora::Error or other failure becomes a refusal with its text.
template <class F>
auto checked(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const Refusal&) {
    throw;
  } catch (const std::exception& e) {
    refuse(e.what());
  }
}

// An absent title counts as 0, so the callers' test for exactly 1 refuses a title that has gone as
// well as one that is shared. Notes titled "Plan" and "plan" fall under one lower-case key and
// count 2.
std::size_t count_of(const TitleTable& table, const std::string& lower) {
  const auto it = table.find(lower);
  return it == table.end() ? 0 : it->second;
}

}  // namespace

// Returns the new row's id, which mark_link_change_applied needs. A path without an index row is
// stored with an empty note_id instead of failing.
std::string insert_link_change(db::Connection& conn, const fs::path& root, std::string_view batch_id,
                               std::string_view source_path, std::string_view before, std::string_view after) {
  const std::string id = uuid::new_v4();
  const std::string note_id = db::queries::note_id_by_path(conn, source_path).value_or("");
  db::translate_errors([&] {
    auto stmt = conn.prepare_cached(
        "INSERT INTO ai_link_changes(id,batch_id,root,note_id,file_path,before_content,after_content) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7)");
    stmt->bind(1, id);
    stmt->bind(2, std::string(batch_id));
    stmt->bind(3, path_text::path_to_text(root));
    stmt->bind(4, note_id);
    stmt->bind(5, std::string(source_path));
    stmt->bind(6, std::string(before));
    stmt->bind(7, std::string(after));
    stmt->exec();
  });
  return id;
}

// The note is already saved when this runs, so failures are swallowed: an exception here would
// leave apply_link_plan before the path reached changed_paths. A row left 'pending' still counts
// as remaining in the dashboard.
void mark_link_change_applied(db::Connection& conn, std::string_view change_id, std::string_view source_path) {
  try {
    std::string note_id;
    // This lookup has its own guard, so that a failure costs only the note id and the state is
    // still updated.
    try {
      note_id = db::queries::note_id_by_path(conn, source_path).value_or("");
    } catch (...) {
    }
    db::translate_errors([&] {
      auto stmt = conn.prepare_cached("UPDATE ai_link_changes SET state='applied',note_id=?2 WHERE id=?1");
      stmt->bind(1, std::string(change_id));
      stmt->bind(2, note_id);
      stmt->exec();
    });
  } catch (...) {
  }
}

LinkApplyResult apply_link_plan(const fs::path& plan_root, const std::vector<LinkSuggestion>& plan,
                                const std::vector<std::string>& ids, const path_policy::PathPolicy& policy,
                                db::Connection& conn) {
  const fs::path current = policy.notes_root();
  if (!path_policy::same_path(current, plan_root)) throw Error(std::string(kLibraryChanged));
  // The raw list is counted, before duplicates collapse in the set below: 61 copies of one id are
  // too many.
  if (ids.empty() || ids.size() > kMaxApplyIds) throw Error(std::string(kChooseIds));
  // run_link_apply removes suggestions from a plan as their notes change, so a used-up plan
  // arrives here empty.
  if (plan.empty()) throw Error(std::string(kPlanStale));
  // One unknown id rejects the whole request, before any note is touched.
  const std::set<std::string> wanted(ids.begin(), ids.end());
  std::set<std::string> known;
  for (const auto& s : plan) known.insert(s.id);
  for (const auto& id : wanted)
    if (!known.contains(id)) throw Error(std::string(kPlanStale));

  std::map<std::string, std::vector<const LinkSuggestion*>> groups;  // ascending bytes of source_path
  for (const auto& s : plan)
    if (wanted.contains(s.id)) groups[s.source_path].push_back(&s);

  // Every note is read before any write, as the scan reads them, but only the
  // counts of the chosen suggestions' titles and the fingerprints of their
  // targets are kept.
  TitleTable titles;
  // An empty value means that the scan has not met the path; only the first note seen at a path
  // fills it in.
  std::unordered_map<std::string, std::optional<std::string>> scanned_hashes;
  for (const auto& [source_path, group] : groups)
    for (const auto* s : group) {
      titles.try_emplace(text::to_lower_full(s->source_title), 0);
      titles.try_emplace(text::to_lower_full(s->target_title), 0);
      scanned_hashes.try_emplace(s->target_path);
    }
  (void)visit_notes(policy, LinkOptions{}, false, [&](ScannedNote&& n) {
    if (const auto it = titles.find(text::to_lower_full(n.title)); it != titles.end()) ++it->second;
    if (const auto it = scanned_hashes.find(n.path); it != scanned_hashes.end() && !it->second)
      it->second = fingerprint(n.content);
  });
  const LinkOptions options = load_link_options(conn, plan_root);

  const std::string batch_id = uuid::new_v4();
  // Fingerprints of the notes this batch has already saved. With A→B and C→A chosen, A is written
  // first; when C's turn comes, A no longer matches the plan's hash and is compared with the one
  // kept here.
  std::unordered_map<std::string, std::string> written;
  LinkApplyResult result;
  for (const auto& [source_path, group] : groups) {
    // A source note is all or nothing: if one of its three chosen suggestions is refused, none of
    // the three is written.
    try {
      const fs::path source = checked([&] { return resolve_writable_note_path(policy, source_path, plan_root); });
      const std::string source_text = checked([&] { return read_note_text(source); });
      const std::string source_fp = fingerprint(source_text);
      for (const auto* s : group)
        if (s->source_hash != source_fp) refuse(kSourceEdited);
      const auto source_targets = wiki_link_targets(source_text);
      for (const auto* s : group) {
        if (is_excluded_path(plan_root, s->source_path, options) || is_excluded_path(plan_root, s->target_path, options))
          refuse(kIgnoredOrExcluded);
        if (checked([&] { return is_pair_ignored(conn, plan_root, s->source_path, s->target_path); }))
          refuse(kIgnoredOrExcluded);
        if (s->source_path == s->target_path) refuse(kSameName);
        const std::string target_lower = text::to_lower_full(s->target_title);
        const std::string source_lower = text::to_lower_full(s->source_title);
        if (count_of(titles, target_lower) != 1 || count_of(titles, source_lower) != 1) refuse(kSameName);
        const fs::path target = checked([&] { return resolve_writable_note_path(policy, s->target_path, plan_root); });
        const std::string target_text = checked([&] { return read_note_text(target); });
        const auto scanned = scanned_hashes.find(s->target_path);
        // The plan's hash must match the scan made before the first write. A target the scan never
        // met has no hash and is refused here too.
        if (scanned == scanned_hashes.end() || scanned->second != s->target_hash) refuse(kTargetEdited2);
        const auto earlier = written.find(s->target_path);
        const std::string& expected = earlier != written.end() ? earlier->second : s->target_hash;
        if (fingerprint(target_text) != expected) refuse(kTargetEdited2);
        // A link in either direction counts, so a target that already names the source is refused
        // as well.
        if (names_note(source_targets, target_lower, note_path_key(s->target_path)) ||
            names_note(wiki_link_targets(target_text), source_lower, note_path_key(s->source_path)))
          refuse(kAlreadyLinked);
        // Only live notes: a trashed namesake must not hide the target.
        const auto target_id = checked([&] {
          return db::translate_errors([&]() -> std::optional<std::string> {
            auto stmt = conn.prepare_cached("SELECT id FROM notes WHERE title = ?1 AND is_trashed = 0");
            stmt->bind(1, s->target_title);
            if (!stmt->executeStep()) return std::nullopt;
            return db::column_text(*stmt, 0);
          });
        });
        if (!target_id) refuse(kTargetNotIndexed);
        const std::string stored = checked([&] {
          return db::translate_errors([&] {
            auto stmt = conn.prepare_cached("SELECT file_path FROM notes WHERE id = ?1");
            stmt->bind(1, *target_id);
            if (!stmt->executeStep()) throw db::no_rows_error();
            return db::column_text(*stmt, 0);
          });
        });
        std::error_code ec;
        // The row was found by title, so its path must lead to the very file checked above.
        // canonical() needs an existing file; a missing one sets ec and is refused.
        const fs::path stored_canonical = fs::canonical(fs::path(stored), ec);
        if (ec || !path_policy::same_path(stored_canonical, target)) refuse(kIndexMismatch);
      }
      std::vector<LinkSuggestion> chosen;
      for (const auto* s : group) chosen.push_back(*s);
      const std::string next = append_link_section(source_text, chosen);
      // The whole text is compared, because next was built from source_text and saving it would
      // overwrite an edit made in between.
      if (checked([&] { return read_note_text(source); }) != source_text) refuse(kChangedBeforeWrite);
      // The row must come before the save: if it cannot be stored, the note stays untouched.
      const std::string change_id =
          checked([&] { return insert_link_change(conn, plan_root, batch_id, source_path, source_text, next); });
      checked([&] {
        save_note_and_reindex(conn, plan_root, source, next);
        return 0;
      });
      mark_link_change_applied(conn, change_id, source_path);
      written[source_path] = fingerprint(next);
      result.changed_paths.push_back(source_path);
      result.updated_notes.push_back({source_path, next});
      result.link_count += group.size();
    } catch (const Refusal& r) {
      result.failures.push_back({source_path, r.reason});
    }
  }
  // Set only when at least one note changed; it equals the batch_id in the change rows.
  if (!result.changed_paths.empty()) result.undo_id = batch_id;
  return result;
}

LinkApplyResult run_link_apply(LinkState& state, db::DbState& db, const path_policy::PathPolicy& policy,
                               std::string_view plan_id, const std::vector<std::string>& ids) {
  arena_trim::limit_arena_tops();
  auto permit = state.try_acquire();
  if (!permit) throw Error(std::string(kApplyBusy));
  // Held until the end, because plan points into state.plans and its suggestions are read and
  // erased below.
  std::lock_guard plans_lock(state.plans_mutex);
  LinkPlan* plan = nullptr;
  for (auto& p : state.plans)
    if (p.plan_id == plan_id) {
      plan = &p;
      break;
    }
  return sync::local_operation::run_local_operation([&] {
    std::lock_guard writer(db.writer->mutex);
    db::Connection& conn = *db.writer->connection;
    const fs::path root = policy.notes_root();
    std::optional<LinkJob> job;
    if (!plan) {
      // job is filled exactly when no plan matched, which is what the later uses of job-> rely on.
      job = load_link_job(conn, root, plan_id);
      if (job->status == "running") throw Error(std::string(kPauseFirst));
    }
    LinkApplyResult result = plan ? apply_link_plan(plan->root, plan->suggestions, ids, policy, conn)
                                  : apply_link_plan(root, job->suggestions, ids, policy, conn);
    const std::set<std::string> changed(result.changed_paths.begin(), result.changed_paths.end());
    // Drops by source note, not by chosen id: the suggestions left unchosen carry the hash of the
    // old text and would be refused next time. Notes that failed keep theirs.
    const auto drop = [&](const LinkSuggestion& s) { return changed.contains(s.source_path); };
    if (plan) {
      std::erase_if(plan->suggestions, drop);
    } else if (!changed.empty()) {
      std::erase_if(job->suggestions, drop);
      // The notes are already written, so a failed job save must not cost the caller the result
      // and its undo id.
      try {
        save_link_job(conn, root, *job);
      } catch (...) {
      }
    }
    return result;
  });
}

}  // namespace quillora::ai::links
