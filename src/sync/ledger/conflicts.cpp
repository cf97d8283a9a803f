/*
 * Stores what each path of a target last agreed on, and the conflicts still open on it, through
 * SQL on the writer connection. A conflict starts as 'pending' in record_conflict, may carry a
 * 'keep_local' or 'keep_remote' choice that load_conflict_resolution reads, and ends as
 * 'converged' or 'applied_...' through the two closing updates. Head lists are stored as the JSON
 * text of heads_json, so baselines can be compared without parsing.
 */
#include "sync/ledger/conflicts.h"

#include "core/hash.h"
#include "core/json.h"
#include "core/text.h"
#include "library/sync_intents.h"
#include "sync/ledger/change.h"

namespace quillora::sync::ledger {

namespace {

// The bind without a value stores NULL, which keeps "no file" apart from an empty file, whose
// content is an empty string.
void bind_opt(SQLite::Statement& st, int index, const std::optional<std::string>& v) {
  if (v)
    st.bind(index, *v);
  else
    st.bind(index);
}

// Content that is not valid UTF-8 becomes NULL in the row. The row is still written, and the local
// hash taken from the raw bytes still identifies the file.
std::optional<std::string> utf8_or_null(const std::optional<std::string>& bytes) {
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

// The SQL must take the target as ?1 and the path as ?2. An update that matches no row is a
// success too, so callers need not check for a row first.
Result<void> one_update(const RoundContext& ctx, const char* sql, std::string_view target_id, std::string_view rel) {
  return with_writer_unflushed(ctx, [&](db::Connection& conn) {
    SQLite::Statement st(conn.sqlite(), sql);
    st.bind(1, std::string(target_id));
    st.bind(2, std::string(rel));
    st.exec();
  });
}

}  // namespace

// Keeps the order it is given and does not sort: a, b gives ["a","b"] and an empty list gives [].
// Stored heads are compared as text, so the same ids in another order count as a change.
std::string heads_json(const std::vector<std::string>& heads) {
  std::string out = "[";
  for (std::size_t i = 0; i < heads.size(); ++i) {
    if (i) out.push_back(',');
    out += json_string(heads[i]);
  }
  out.push_back(']');
  return out;
}

// An empty array is a valid result, an empty list. Only json::ParseError becomes an error value
// here; an exception of another type passes through to the caller.
Result<std::vector<std::string>> parse_heads(std::string_view text) {
  try {
    const Json v = json::parse_strict(text);
    if (!v.is_array()) throw json::invalid_type(v, "a sequence");
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(json::as_string(e));
    return out;
  } catch (const json::ParseError& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The comparison uses IS NOT because <> yields NULL when one side is NULL, and a baseline going
// from "no file" to a hash would then not be updated. SQLite exceptions go to the caller, which
// lets write_download_rows undo one file and carry on with the next.
void write_baseline_row(db::Connection& conn, std::string_view target_id, std::string_view rel_path,
                        const std::optional<std::string>& last_hash, const std::vector<std::string>& heads) {
  // A baseline that stays as it was writes nothing, so an unchanged path costs no commit.
  auto st = conn.prepare_cached(
      "INSERT INTO sync_target_files(target_id,rel_path,last_hash,heads) VALUES (?1,?2,?3,?4) "
      "ON CONFLICT(target_id,rel_path) DO UPDATE SET last_hash=excluded.last_hash,heads=excluded.heads "
      "WHERE last_hash IS NOT excluded.last_hash OR heads IS NOT excluded.heads");
  st->bind(1, std::string(target_id));
  st->bind(2, std::string(rel_path));
  bind_opt(*st, 3, last_hash);
  st->bind(4, heads_json(heads));
  st->exec();
}

Result<void> write_baseline(const RoundContext& ctx, std::string_view target_id, std::string_view rel_path,
                            const std::optional<std::string>& last_hash, const std::vector<std::string>& heads) {
  return with_writer_unflushed(
      ctx, [&](db::Connection& conn) { write_baseline_row(conn, target_id, rel_path, last_hash, heads); });
}

// The heads stay raw JSON text, ready to be compared with heads_json. A row whose last_hash is
// NULL is still a baseline: both sides agreed on "no file".
Result<std::vector<BaselineRow>> load_baselines(const RoundContext& ctx, std::string_view target_id) {
  return with_writer(ctx, [&](db::Connection& conn) {
    std::vector<BaselineRow> rows;
    auto st = conn.prepare_cached("SELECT rel_path,last_hash,heads FROM sync_target_files WHERE target_id=?1");
    st->bind(1, std::string(target_id));
    while (st->executeStep())
      rows.push_back({db::column_text(*st, 0), db::column_text_or_null(*st, 1), db::column_text(*st, 2)});
    return rows;
  });
}

// Looks up the pending row and writes within one writer call, so repeated rounds refresh one open
// row instead of adding more. A row that already carries a choice does not match the lookup; a new
// pending row is then added beside it.
Result<void> record_conflict(const RoundContext& ctx, std::string_view target_id, std::string_view rel_path,
                             const std::optional<std::string>& local, const std::optional<std::string>& remote,
                             const std::vector<std::string>& heads, const std::optional<std::string>& remote_event_id) {
  return with_writer(ctx, [&](db::Connection& conn) {
    std::optional<std::int64_t> open;
    {
      // The inner block ends the cached read statement before the insert or update runs.
      auto st = conn.prepare_cached(
          "SELECT id FROM sync_conflicts WHERE target_id=?1 AND file_path=?2 AND resolution='pending'");
      st->bind(1, std::string(target_id));
      st->bind(2, std::string(rel_path));
      if (st->executeStep()) open = db::column_int64(*st, 0);
    }
    const auto local_content = utf8_or_null(local);
    const auto remote_content = utf8_or_null(remote);
    // Hashed from the raw bytes, even when the content above became NULL, since a later choice is
    // valid only while this hash equals the local one. No local file gives NULL.
    const std::optional<std::string> local_hash =
        local ? std::optional<std::string>(hash::sha256_hex(*local)) : std::nullopt;
    if (!open) {
      SQLite::Statement st(conn.sqlite(),
                           "INSERT INTO sync_conflicts(target_id,file_path,local_content,remote_content,remote_heads,"
                           "remote_event_id,local_hash,resolution) VALUES (?1,?2,?3,?4,?5,?6,?7,'pending')");
      st.bind(1, std::string(target_id));
      st.bind(2, std::string(rel_path));
      bind_opt(st, 3, local_content);
      bind_opt(st, 4, remote_content);
      st.bind(5, heads_json(heads));
      bind_opt(st, 6, remote_event_id);
      bind_opt(st, 7, local_hash);
      st.exec();
    } else {
      // Contents, heads, event id and hash are replaced together: a choice made on this row is
      // measured against its heads and hash, so they must describe the contents shown.
      SQLite::Statement st(conn.sqlite(),
                           "UPDATE sync_conflicts SET local_content=?1,remote_content=?2,remote_heads=?3,"
                           "remote_event_id=?4,local_hash=?5 WHERE id=?6");
      bind_opt(st, 1, local_content);
      bind_opt(st, 2, remote_content);
      st.bind(3, heads_json(heads));
      bind_opt(st, 4, remote_event_id);
      bind_opt(st, 5, local_hash);
      st.bind(6, static_cast<std::int64_t>(*open));
      st.exec();
    }
  });
}

// Pending rows are no choice and give an empty optional. With several chosen rows the highest id
// wins, and NULL heads read as '[]', which parse_heads turns into an empty list.
Result<std::optional<StoredResolution>> load_conflict_resolution(const RoundContext& ctx, std::string_view target_id,
                                                                 std::string_view rel_path) {
  return with_writer(ctx, [&](db::Connection& conn) -> std::optional<StoredResolution> {
    auto st = conn.prepare_cached(
        "SELECT resolution,COALESCE(remote_heads,'[]'),remote_event_id,local_hash FROM sync_conflicts WHERE "
        "target_id=?1 AND file_path=?2 AND resolution IN ('keep_local','keep_remote') ORDER BY id DESC LIMIT 1");
    st->bind(1, std::string(target_id));
    st->bind(2, std::string(rel_path));
    if (!st->executeStep()) return std::nullopt;
    return StoredResolution{db::column_text(*st, 0), db::column_text(*st, 1), db::column_text_or_null(*st, 2),
                            db::column_text_or_null(*st, 3)};
  });
}

// The list of states must stay the same as in settle_conflicts: file sync skips that update for
// paths missing from this set, so a state left out here would leave its rows open.
Result<std::set<std::string>> load_unsettled_conflict_paths(const RoundContext& ctx, std::string_view target_id) {
  return with_writer(ctx, [&](db::Connection& conn) {
    std::set<std::string> paths;
    auto st = conn.prepare_cached(
        "SELECT DISTINCT file_path FROM sync_conflicts WHERE target_id=?1 AND resolution IN "
        "('pending','keep_local','keep_remote')");
    st->bind(1, std::string(target_id));
    while (st->executeStep()) paths.insert(db::column_text(*st, 0));
    return paths;
  });
}

// Rows with a stored choice are left alone; use settle_conflicts when those are to be closed as
// well.
Result<void> converge_pending_conflicts(const RoundContext& ctx, std::string_view target_id, std::string_view rel) {
  return one_update(ctx,
                    "UPDATE sync_conflicts SET resolution='converged' WHERE target_id=?1 AND file_path=?2 AND "
                    "resolution='pending'",
                    target_id, rel);
}

// 'pending' becomes 'converged' and 'keep_local' becomes 'applied_keep_local'. The new values fall
// outside the filter, so a second run changes nothing.
Result<void> settle_conflicts(const RoundContext& ctx, std::string_view target_id, std::string_view rel) {
  return one_update(ctx,
                    "UPDATE sync_conflicts SET resolution=CASE WHEN resolution='pending' THEN 'converged' ELSE "
                    "'applied_'||resolution END WHERE target_id=?1 AND file_path=?2 AND resolution IN "
                    "('pending','keep_local','keep_remote')",
                    target_id, rel);
}

// True when the path has an unsynced deletion row and no intent row under this root. An intent of
// whatever operation is enough to bind it. The root is compared as sync_root_key spells it, so the
// intent rows must use that same key.
Result<bool> legacy_deletion_unbound(const RoundContext& ctx, std::string_view rel_path,
                                     const std::filesystem::path& root) {
  return with_writer(ctx, [&](db::Connection& conn) {
    auto st = conn.prepare_cached(
        "SELECT EXISTS(SELECT 1 FROM deleted_log d WHERE d.rel_path=?1 AND d.synced=0 AND NOT EXISTS(SELECT 1 "
        "FROM sync_local_intents i WHERE i.root=?2 AND i.rel_path=d.rel_path))");
    st->bind(1, std::string(rel_path));
    st->bind(2, library::sync_root_key(root));
    // EXISTS yields exactly one row holding 0 or 1, also when no deletion is logged.
    step_one(*st);
    return db::column_int64(*st, 0) != 0;
  });
}

}  // namespace quillora::sync::ledger
