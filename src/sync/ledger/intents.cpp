/*
 * Reads and acknowledges journal entries for one sync target, and turns old deletion log rows into
 * journal entries once per notes folder. Rows are matched by the folder's key from sync_root_key,
 * while acknowledgements are rows per target, so one target's acknowledgement leaves the intent
 * pending for the others. The list that load_unacked_intents returns is in the order
 * newest_intents depends on.
 */
#include "sync/ledger/intents.h"

#include <algorithm>

#include "core/path_text.h"
#include "db/note_paths.h"
#include "library/resource_dirs.h"
#include "library/sync_intents.h"

namespace quillora::sync::ledger {

using library::record_local_intent;
using library::sync_root_key;

namespace fs = std::filesystem;

Result<std::vector<LocalIntent>> load_unacked_intents(const RoundContext& ctx, const fs::path& root,
                                                      std::string_view target_id) {
  const std::string key = sync_root_key(root);
  return with_writer(ctx, [&](db::Connection& conn) {
    std::vector<LocalIntent> out;
    // NOT EXISTS drops an intent only when this target has a row for it. The ascending id order is
    // needed by newest_intents, which lets later entries win.
    auto st = conn.prepare_cached(
        "SELECT id,rel_path,operation,content_hash FROM sync_local_intents i WHERE root=?1 AND NOT "
        "EXISTS(SELECT 1 FROM sync_intent_ack a WHERE a.target_id=?2 AND a.intent_id=i.id) ORDER BY id");
    st->bind(1, key);
    st->bind(2, std::string(target_id));
    while (st->executeStep())
      out.push_back({db::column_int64(*st, 0), db::column_text(*st, 1), db::column_text(*st, 2),
                     db::column_text(*st, 3)});
    return out;
  });
}

Result<void> ack_intent(const RoundContext& ctx, std::string_view target_id, std::int64_t intent_id) {
  return with_writer(ctx, [&](db::Connection& conn) {
    auto st = conn.prepare_cached("INSERT OR IGNORE INTO sync_intent_ack(target_id,intent_id) VALUES (?1,?2)");
    st->bind(1, std::string(target_id));
    st->bind(2, static_cast<std::int64_t>(intent_id));
    st->exec();
  });
}

// Later list entries overwrite earlier ones, so the input must be in ascending id order. With ids
// 3 and 7 both for a.md, the result holds 7.
std::map<std::string, LocalIntent> newest_intents(const std::vector<LocalIntent>& intents) {
  std::map<std::string, LocalIntent> out;
  for (const auto& i : intents) out.insert_or_assign(i.rel_path, i);
  return out;
}

namespace {

struct TrashRow {
  std::string original;
  std::string rel;
};

bool explains(const fs::path& root, const std::string& key, const TrashRow& entry, const std::string& tomb) {
  // The entry belongs to this folder only if its relative path under root leads to the same key as
  // its original path.
  if (sync_root_key(root / entry.rel) != sync_root_key(fs::path(entry.original))) return false;
  // The slash keeps siblings apart: an entry "a" covers "a" and "a/x.md", but not "ab/x.md".
  if (tomb == entry.rel || tomb.starts_with(entry.rel + "/")) return true;
  // A tombstone may also name a file inside the trashed note's resource directory. That directory
  // is made relative to the folder key, its separators become slashes, and only paths below it
  // match.
  const fs::path original(entry.original);
  auto res = resource_dirs::note_resource_dir(original, db::normalize_note_path(entry.original));
  if (!res) return false;
  const std::string dir = path_text::path_to_text(res->dir);
  if (!dir.starts_with(key + "/")) return false;
  std::string rel = dir.substr(key.size() + 1);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return tomb.starts_with(rel + "/");
}

}  // namespace

Result<void> bind_legacy_tombstones(const RoundContext& ctx, const fs::path& root) {
  const std::string key = sync_root_key(root);
  return with_writer(ctx, [&](db::Connection& conn) {
    {
      auto st = conn.prepare_cached("SELECT EXISTS(SELECT 1 FROM sync_legacy_intent_binding WHERE root=?1)");
      st->bind(1, key);
      step_one(*st);
      // A bound folder ends the lambda here, which with_writer reports as success.
      if (db::column_int64(*st, 0) != 0) return;
    }
    std::vector<std::pair<std::string, std::string>> tombs;
    {
      auto st = conn.prepare_cached("SELECT rel_path,last_hash FROM deleted_log WHERE synced=0");
      while (st->executeStep()) tombs.emplace_back(db::column_text(*st, 0), db::column_text(*st, 1));
    }
    std::vector<TrashRow> trash;
    {
      auto st = conn.prepare_cached(
          "SELECT original_path,sync_rel_path FROM trash_entries WHERE sync_rel_path IS NOT NULL");
      while (st->executeStep()) trash.push_back({db::column_text(*st, 0), db::column_text(*st, 1)});
    }
    db::Transaction tx(conn);
    for (const auto& [tomb, hash] : tombs) {
      const bool explained =
          std::any_of(trash.begin(), trash.end(), [&](const TrashRow& e) { return explains(root, key, e, tomb); });
      auto st = conn.prepare_cached("SELECT EXISTS(SELECT 1 FROM sync_local_intents WHERE root=?1 AND rel_path=?2)");
      st->bind(1, key);
      st->bind(2, tomb);
      step_one(*st);
      const bool has_intent = db::column_int64(*st, 0) != 0;
      // Ends the read on this statement before record_local_intent works on the same connection.
      st->reset();
      if (explained && !has_intent) record_local_intent(conn, root, tomb, "delete", hash);
    }
    // The binding row is written even when no tombstone qualified, so the scan is not repeated. It
    // is committed together with the new intents, so an exception before the commit leaves no
    // binding without them.
    auto ins = conn.prepare_cached("INSERT INTO sync_legacy_intent_binding(root) VALUES (?1)");
    ins->bind(1, key);
    ins->exec();
    tx.commit();
  });
}

}  // namespace quillora::sync::ledger
