/*
 * Gathers the figures the sync commands show about one target, and empties a target's baselines
 * after keeping a copy. Loading a status first obtains the device id, then runs its queries in one
 * turn on the writer connection: the target row is looked up by store, folder key and identity,
 * and its id drives the counts that follow. Without a matching row those counts stay at zero, yet
 * the device id, the running flag and the legacy conflicts are still filled in. The reset is given
 * an id directly and so skips that lookup. The JSON converters write absent values as null.
 */
#include "sync/ledger/status.h"

#include "library/sync_intents.h"
#include "sync/engine/legacy_state.h"
#include "sync/ledger/change.h"
#include "sync/ledger/targets.h"
#include "sync/local_operation.h"

namespace quillora::sync::ledger {

namespace fs = std::filesystem;

// Both arms of the conditional are built as Json because a string and a null have no common type.
void to_json(Json& json, const MigrationProgress& m) {
  json = Json{{"state", m.state},       {"phase", m.phase},
              {"completed", m.completed}, {"total", m.total},
              {"current_path", m.current_path ? Json(*m.current_path) : Json(nullptr)},
              {"updated_at", m.updated_at}};
}

// Each key is written on every call, with null for an empty optional, so a reader need not test
// whether a key exists. A present migration is converted by the overload above.
void to_json(Json& json, const SyncTargetStatus& s) {
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  json = Json::object();
  json["running"] = s.running;
  json["device_id"] = s.device_id;
  json["tracked_files"] = s.tracked_files;
  json["successful_operations"] = s.successful_operations;
  json["failed_operations"] = s.failed_operations;
  json["pending_conflicts"] = s.pending_conflicts;
  json["last_success_at"] = opt(s.last_success_at);
  json["last_error"] = opt(s.last_error);
  json["target_id"] = opt(s.target_id);
  json["pending_uploads"] = s.pending_uploads;
  json["pending_deletes"] = s.pending_deletes;
  json["legacy_conflicts"] = s.legacy_conflicts;
  json["migration"] = s.migration ? Json(*s.migration) : Json(nullptr);
  json["tracked_notes"] = s.tracked_notes;
  json["tracked_resources"] = s.tracked_resources;
  json["round_progress"] = s.round_progress ? Json(*s.round_progress) : Json(nullptr);
}

// A failure of canonical does not reach the last test, because absolute sets the error code anew.
// For a missing folder, /notes/a/../b becomes /notes/b by text alone, with no links resolved. If
// absolute fails too, the path comes back as it was given.
fs::path status_root(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (!ec) return canonical;
  fs::path absolute = fs::absolute(root, ec);
  return ec ? root : absolute.lexically_normal();
}

std::optional<MigrationProgress> load_migration_progress(db::Connection& conn, std::string_view target_id) {
  auto st = conn.prepare_cached(
      "SELECT state,phase,completed,total,current_path,updated_at FROM sync_migration_progress WHERE target_id=?1");
  st->bind(1, std::string(target_id));
  if (!st->executeStep()) return std::nullopt;
  return MigrationProgress{db::column_text(*st, 0), db::column_text(*st, 1),  db::column_u32(*st, 2),
                           db::column_u32(*st, 3),  db::column_text_or_null(*st, 4), db::column_text(*st, 5)};
}

namespace {

// Binds the texts to ?1, ?2 and so on in list order, so the list must follow the numbering in the
// SQL. The query must be one that yields a row whatever the tables hold, as COUNT(*) does.
std::uint32_t count(db::Connection& conn, const std::string& sql, std::initializer_list<std::string> binds) {
  auto st = conn.prepare_cached(sql);
  int i = 1;
  for (const auto& b : binds) st->bind(i++, b);
  step_one(*st);
  return db::column_u32(*st, 0);
}

}  // namespace

Result<SyncTargetStatus> load_target_status(const RoundContext& ctx, std::string_view store, const fs::path& root,
                                            const std::optional<std::string>& remote_identity) {
  SyncTargetStatus s;
  try {
    s.device_id = engine::load_or_create_device_id(ctx);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  const std::string key = library::sync_root_key(status_root(root));
  return with_writer(ctx, [&](db::Connection& conn) {
    // The tables are created here as well as at registration, because a status may be asked for
    // before any target was registered and the progress queries below would otherwise name missing
    // tables.
    conn.execute_batch(std::string(kCreateRoundProgressTableSql));
    conn.execute_batch(std::string(kCreateLegacyTablesSql));
    {
      // Several rows can share these three columns, since the target id also covers the vault id.
      // Registration refreshes updated_at, so the newest row is the one registered last.
      auto st = conn.prepare_cached(
          "SELECT id,last_success_at,last_error FROM sync_targets WHERE backend=?1 AND root=?2 AND "
          "remote_identity=?3 ORDER BY updated_at DESC LIMIT 1");
      st->bind(1, std::string(store));
      st->bind(2, key);
      st->bind(3, remote_identity.value_or(""));
      if (st->executeStep()) {
        s.target_id = db::column_text(*st, 0);
        s.last_success_at = db::column_text_or_null(*st, 1);
        s.last_error = db::column_text_or_null(*st, 2);
      }
    }
    s.running = local_operation::round_permit_held();
    if (s.target_id) {
      const std::string& t = *s.target_id;
      s.successful_operations = count(
          conn, "SELECT COUNT(*) FROM sync_log WHERE target_id=?1 AND action='sync_round' AND status='success'", {t});
      s.failed_operations = count(
          conn, "SELECT COUNT(*) FROM sync_log WHERE target_id=?1 AND action='sync_round' AND status='failed'", {t});
      s.pending_conflicts = count(
          conn, "SELECT COUNT(*) FROM sync_conflicts WHERE target_id=?1 AND resolution='pending' AND target_id<>''", {t});
      s.pending_uploads = count(conn, "SELECT COUNT(*) FROM sync_target_outbox WHERE target_id=?1", {t});
      // Delete intents belong to the folder, not to a target, so each one stays pending here until
      // this target has its own acknowledgement. With three deletes recorded for the folder and
      // one acknowledged by this target, the count is 2, whatever other targets have acknowledged.
      s.pending_deletes = count(conn,
                                "SELECT COUNT(*) FROM sync_local_intents i WHERE root=?1 AND operation='delete' AND NOT "
                                "EXISTS(SELECT 1 FROM sync_intent_ack a WHERE a.target_id=?2 AND a.intent_id=i.id)",
                                {key, t});
    }
    // Conflicts stored without a target id are counted whether or not a target was found, and are
    // kept apart from pending_conflicts, whose query excludes them.
    s.legacy_conflicts =
        count(conn, "SELECT COUNT(*) FROM sync_conflicts WHERE target_id='' AND resolution='pending'", {});
    const std::string t = s.target_id.value_or("");
    s.migration = load_migration_progress(conn, t);
    if (s.target_id) {
      // One pass over the target's baselines: every tracked file is a note or a resource.
      auto st = conn.prepare_cached(
          "SELECT COUNT(*), COALESCE(SUM(lower(rel_path) LIKE '%.md'), 0) FROM sync_target_files "
          "WHERE target_id=?1 AND last_hash IS NOT NULL");
      // The LIKE test gives 1 or 0 per row, so its sum is the number of notes; COALESCE is needed
      // because SUM over no rows is NULL. Rows without a hash are left out of both figures.
      st->bind(1, t);
      step_one(*st);
      s.tracked_files = db::column_u32(*st, 0);
      s.tracked_notes = db::column_u32(*st, 1);
      // The subtraction cannot wrap below zero, as both figures come from the same rows: 10 files
      // with 7 ending in .md leave 3 resources.
      s.tracked_resources = s.tracked_files - s.tracked_notes;
    }
    s.round_progress = load_round_progress(conn, t);
    return s;
  });
}

// Builds the text by hand, row by row, in whatever order the database returns them. No rows give
// "[]". A row with a missing hash becomes ["a.md",null,"..."], and the heads column is stored as a
// quoted string even if its text is itself JSON.
std::string baselines_backup_json(db::Connection& conn, std::string_view target_id) {
  auto st = conn.prepare_cached("SELECT rel_path,last_hash,heads FROM sync_target_files WHERE target_id=?1");
  st->bind(1, std::string(target_id));
  std::string out = "[";
  bool first = true;
  while (st->executeStep()) {
    if (!first) out.push_back(',');
    first = false;
    const auto hash = db::column_text_or_null(*st, 1);
    out += "[" + json_string(db::column_text(*st, 0)) + "," + (hash ? json_string(*hash) : std::string("null")) +
           "," + json_string(db::column_text(*st, 2)) + "]";
  }
  out.push_back(']');
  return out;
}

Result<void> reset_target_baselines(const RoundContext& ctx, std::string_view target_id) {
  // An empty id means no round has registered a target yet, so it is refused before the database
  // is touched.
  if (target_id.empty()) return std::unexpected(std::string(kResetNeedsRound));
  return with_writer(ctx, [&](db::Connection& conn) {
    {
      auto st = conn.prepare_cached("SELECT EXISTS(SELECT 1 FROM sync_targets WHERE id=?1)");
      st->bind(1, std::string(target_id));
      step_one(*st);
      // An unknown id leaves by this throw before anything is written, so no backup row is made
      // for a target that does not exist.
      if (db::column_int64(*st, 0) == 0) throw std::runtime_error(std::string(kNoRows));
    }
    // The copy is read in the same writer turn as the delete below, so no other user of the writer
    // connection can change the baselines between the two.
    const std::string backup = baselines_backup_json(conn, target_id);
    // The backup row and the delete take effect together at commit; split apart, a failure between
    // them could lose the baselines or leave a backup of a reset that never happened.
    db::Transaction tx(conn);
    {
      SQLite::Statement st(conn.sqlite(), "INSERT INTO sync_reset_backups(target_id,baselines) VALUES (?1,?2)");
      st.bind(1, std::string(target_id));
      st.bind(2, backup);
      st.exec();
    }
    {
      SQLite::Statement st(conn.sqlite(), "DELETE FROM sync_target_files WHERE target_id=?1");
      st.bind(1, std::string(target_id));
      st.exec();
    }
    tx.commit();
  });
}

}  // namespace quillora::sync::ledger
