/*
 * Exercises the functions that keep sync state in SQLite: device id, last synced hashes, deletion
 * and restore records, conflicts and history rows. Each test calls them with the fixture's context
 * and checks the tables through separate SQL, often after planting rows the functions would not
 * write themselves. The same functions are also run on a context without a database, where only
 * the device id reports an error. The last test needs no database and fixes the JSON form of a
 * round's result.
 */
#include "sync/engine/legacy_state.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>

#include "core/text.h"
#include "core/uuid.h"
#include "sync/engine/round_fixture.h"
#include "sync/ledger/round_bookkeeping.h"
#include "sync/sync_result.h"

namespace quillora::sync::engine {
namespace {

using test::RoundFixture;

class LegacyState : public RoundFixture {
 protected:
  // Plants a conflict row in any state, including resolved ones that record_pending_conflict does
  // not create. The returned row id lets a test address one of several rows for the same path.
  std::int64_t add_conflict(const std::string& path, const std::string& resolution, const char* resolved_at) {
    SQLite::Statement stmt(conn().sqlite(),
                           "INSERT INTO sync_conflicts (file_path, resolution, resolved_at) VALUES (?1, ?2, ?3)");
    stmt.bind(1, path);
    stmt.bind(2, resolution);
    // The one-argument bind stores SQL NULL, which marks the row as having no resolution time.
    if (resolved_at)
      stmt.bind(3, resolved_at);
    else
      stmt.bind(3);
    stmt.exec();
    return conn().last_insert_rowid();
  }
};

TEST_F(LegacyState, TheDeviceIdIsCreatedOnceAndKept) {
  const std::string id = load_or_create_device_id(ctx());
  // 32 hex digits and 4 hyphens make 36 characters.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_TRUE(uuid::parse(id));
  EXPECT_EQ(id, text::ascii_lower(id));
  EXPECT_EQ(load_or_create_device_id(ctx()), id);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sync_v3_meta WHERE key='device_id'"), 1);

  // A stored value that cannot be read as text: the insert fails on the key.
  conn().execute_batch("UPDATE sync_v3_meta SET value = x'00ff' WHERE key='device_id'");
  EXPECT_EQ(error_of([&] { load_or_create_device_id(ctx()); }), "UNIQUE constraint failed: sync_v3_meta.key");
  // The stored blob is still in place: the failed insert replaced nothing, and no second id was
  // made.
  EXPECT_EQ(int_of("SELECT typeof(value)='blob' FROM sync_v3_meta"), 1);
}

TEST_F(LegacyState, WithoutADatabaseStateReadersAreEmptyAndWritersDoNothing) {
  const RoundContext none;
  EXPECT_EQ(error_of([&] { load_or_create_device_id(none); }), kDbStateUnavailable);
  save_sync_state(none, {{"a.md", "h"}});
  EXPECT_TRUE(load_sync_state(none).empty());
  EXPECT_TRUE(load_pending_tombstones(none).empty());
  EXPECT_TRUE(load_restore_intents(none).empty());
  EXPECT_FALSE(resolved_conflict_choice(none, "a.md"));
  record_pending_conflict(none, "a.md", "l", "r");
  log_sync_action(none, "a.md", std::nullopt, "onedrive", "upload", "success", std::nullopt, std::nullopt);
  ledger::insert_sync_log(none, "", "webdav", "t", "sync_round", "interrupted", std::nullopt);
  // Counted in the fixture's own database, to show that the calls on the empty context did not
  // reach it.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sync_conflicts") + int_of("SELECT COUNT(*) FROM sync_log"), 0);
}

TEST_F(LegacyState, BaseHashesTombstonesAndIntents) {
  save_sync_state(ctx(), {{"a.md", "h1"}, {"b/c.md", "h2"}});
  // The second map lacks b/c.md, yet its row stays: saving inserts or updates the paths given and
  // removes none. Dropping a path takes delete_sync_state, which accepts absent ones.
  save_sync_state(ctx(), {{"a.md", "h3"}});
  EXPECT_EQ(load_sync_state(ctx()), (SyncStateMap{{"a.md", "h3"}, {"b/c.md", "h2"}}));
  delete_sync_state(ctx(), {"b/c.md", "absent.md"});
  EXPECT_EQ(load_sync_state(ctx()), (SyncStateMap{{"a.md", "h3"}}));
  // Allows up to a minute between the save and this check, so a slow run still passes. The text
  // form of datetime sorts by time, so comparing strings is enough.
  EXPECT_EQ(text_of("SELECT synced_at = datetime('now') OR synced_at > datetime('now','-1 minute') FROM sync_state"),
            "1");

  conn().execute_batch(
      "INSERT INTO deleted_log (rel_path, last_hash) VALUES ('x.md', 'hx'), ('y.md', '');"
      "INSERT INTO deleted_log (rel_path, synced) VALUES ('done.md', 1);");
  auto tombstones = load_pending_tombstones(ctx());
  // Sorted here so that the test does not depend on the order in which rows are returned.
  std::sort(tombstones.begin(), tombstones.end());
  EXPECT_EQ(tombstones, (PathHashList{{"x.md", "hx"}, {"y.md", ""}}));
  mark_tombstones_synced(ctx(), {"x.md"});
  EXPECT_EQ(load_pending_tombstones(ctx()), (PathHashList{{"y.md", ""}}));
  delete_tombstones(ctx(), {"y.md", "done.md"});
  // Of three rows, y.md and the already synced done.md were deleted. x.md was only marked, so it
  // remains in the table although it is no longer pending.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM deleted_log"), 1);

  conn().execute_batch("INSERT INTO restored_log VALUES ('r1.md', 'old'), ('r2.md', 'h2')");
  const PathHashList read = load_restore_intents(ctx());
  EXPECT_EQ(read.size(), 2u);
  // r1 was restored again with another hash after it was read: it survives.
  conn().execute_batch("UPDATE restored_log SET last_hash = 'new' WHERE rel_path = 'r1.md'");
  // Clearing matches path and hash together. The pair (r1.md, old) no longer fits the row, now at
  // new, while (r2.md, h2) does and goes. Matching on the path alone would lose the later restore.
  clear_restore_intents(ctx(), read);
  EXPECT_EQ(load_restore_intents(ctx()), (PathHashList{{"r1.md", "new"}}));

  // A reader over a missing table gives nothing.
  conn().execute_batch("DROP TABLE restored_log");
  EXPECT_TRUE(load_restore_intents(ctx()).empty());
  // Clearing must get past the missing table as well; a throw here would fail the test.
  clear_restore_intents(ctx(), read);
}

TEST_F(LegacyState, ABatchRunsInOneTransactionAndAFailedStatementSkipsOnlyItself) {
  // A trigger refuses one path; the rest of the batch still lands.
  conn().execute_batch(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON sync_state WHEN NEW.rel_path = 'bad.md' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  SyncStateMap state;
  for (int i = 0; i < 200; ++i) state["n" + std::to_string(i) + ".md"] = "h";
  state["bad.md"] = "h";
  int commits = 0;
  // The hook runs once per commit. The comma expression counts it and then returns 0, since any
  // other value would turn the commit into a rollback. It points at a local variable and is
  // therefore removed right after the save.
  sqlite3_commit_hook(
      conn().handle(), [](void* n) { return ++*static_cast<int*>(n), 0; }, &commits);
  save_sync_state(ctx(), state);
  sqlite3_commit_hook(conn().handle(), nullptr, nullptr);
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sync_state"), 200);
  EXPECT_FALSE(conn().in_transaction());
  // An empty map has to pass too.
  save_sync_state(ctx(), {});
}

TEST_F(LegacyState, PendingConflictsAreRefreshedInPlace) {
  record_pending_conflict(ctx(), "a.md", "local 1", "remote 1");
  // Moves the time far back so that a refresh shows; two calls within the same second would
  // otherwise store equal values.
  conn().execute_batch("UPDATE sync_conflicts SET created_at = '2000-01-01 00:00:00'");
  record_pending_conflict(ctx(), "a.md", "local 2", std::nullopt);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sync_conflicts"), 1);
  EXPECT_EQ(text_of("SELECT local_content FROM sync_conflicts"), "local 2");
  // An absent remote text overwrites "remote 1" with NULL, so the row never pairs the new local
  // text with an old remote one.
  EXPECT_EQ(text_of("SELECT remote_content FROM sync_conflicts"), "<null>");
  EXPECT_NE(text_of("SELECT created_at FROM sync_conflicts"), "2000-01-01 00:00:00");
  EXPECT_EQ(text_of("SELECT target_id FROM sync_conflicts"), "");

  // Two pending rows: only the newer is refreshed. Resolved rows are left.
  const auto older = add_conflict("b.md", "pending", nullptr);
  const auto newer = add_conflict("b.md", "pending", nullptr);
  record_pending_conflict(ctx(), "b.md", "x", "y");
  EXPECT_EQ(text_of("SELECT local_content FROM sync_conflicts WHERE id=" + std::to_string(newer)), "x");
  EXPECT_EQ(text_of("SELECT local_content FROM sync_conflicts WHERE id=" + std::to_string(older)), "<null>");
  add_conflict("c.md", "keep_local", "2026-01-01 00:00:00");
  record_pending_conflict(ctx(), "c.md", "l", "r");
  // The resolved row is not reopened: the new conflict gets a row of its own, which makes two.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sync_conflicts WHERE file_path='c.md'"), 2);
}

// Candidates are rows with a resolution time that are neither pending nor already applied; the
// latest time wins, and on a tie the higher id. So the March row is passed over as applied, and of
// the two February rows tie_high gives keep_remote.
TEST_F(LegacyState, TheLatestChoiceIsFoundAndMarkedApplied) {
  add_conflict("a.md", "pending", nullptr);
  add_conflict("a.md", "keep_local", nullptr);
  add_conflict("a.md", "applied_keep_remote", "2026-03-01 00:00:00");
  add_conflict("a.md", "keep_remote", "2026-01-01 00:00:00");
  const auto tie_low = add_conflict("a.md", "keep_local", "2026-02-01 00:00:00");
  const auto tie_high = add_conflict("a.md", "keep_remote", "2026-02-01 00:00:00");
  EXPECT_EQ(resolved_conflict_choice(ctx(), "a.md"), "keep_remote");

  mark_resolution_applied(ctx(), "a.md", "keep_remote");
  EXPECT_EQ(text_of("SELECT resolution FROM sync_conflicts WHERE id=" + std::to_string(tie_high)),
            "applied_keep_remote");
  // With tie_high applied, the other February row is the latest candidate left, so the answer
  // changes to keep_local.
  EXPECT_EQ(resolved_conflict_choice(ctx(), "a.md"), "keep_local");
  mark_resolution_applied(ctx(), "a.md", "keep_remote");  // the January row is next of that choice
  EXPECT_EQ(text_of("SELECT resolution FROM sync_conflicts WHERE id=" + std::to_string(tie_low)), "keep_local");
  mark_resolution_applied(ctx(), "a.md", "keep_local");
  // The keep_local row without a time is still there, but it is no candidate. The next call to
  // mark that choice leaves it alone too, so the applied count stays the same.
  EXPECT_FALSE(resolved_conflict_choice(ctx(), "a.md"));
  const auto before = int_of("SELECT COUNT(*) FROM sync_conflicts WHERE resolution LIKE 'applied_%'");
  mark_resolution_applied(ctx(), "a.md", "keep_local");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sync_conflicts WHERE resolution LIKE 'applied_%'"), before);
}

TEST_F(LegacyState, HistoryRowsAndTheirAuditForm) {
  log_sync_action(ctx(), "a.md", std::nullopt, "onedrive", "delete_by_remote", "success", std::nullopt,
                  std::nullopt);
  log_sync_action(ctx(), "b.md", "/Quillora/b.md", "onedrive", "upload", "failed", "HTTP 500", "h");
  EXPECT_EQ(text_of("SELECT remote_path IS NULL AND error_message IS NULL AND file_hash IS NULL FROM sync_log "
                    "WHERE file_path='a.md'"),
            "1");
  // In SQL, joining with NULL gives NULL, so the result "1" shows that target_id is an empty
  // string and version is 1.
  EXPECT_EQ(text_of("SELECT target_id || version FROM sync_log WHERE file_path='a.md'"), "1");
  EXPECT_EQ(text_of("SELECT remote_path || '|' || backend || '|' || error_message || '|' || file_hash FROM sync_log "
                    "WHERE file_path='b.md'"),
            "/Quillora/b.md|onedrive|HTTP 500|h");

  ledger::insert_sync_log(ctx(), "", "webdav", "t1", "sync_round", "interrupted", std::nullopt);
  ledger::insert_sync_log(ctx(), "x.md", "baidu", "t2", "file_sync", "failed", "认证失败");
  EXPECT_EQ(text_of("SELECT error_message FROM sync_log WHERE target_id='t1'"), "<null>");
  EXPECT_EQ(text_of("SELECT backend || action || status || error_message FROM sync_log WHERE target_id='t2'"),
            "baidufile_syncfailed认证失败");

  Json row = make_sync_event_audit_row(42, "", "a.md", "upload", "success", "2026-01-01 00:00:00", std::nullopt);
  // Compared as text to fix the key order as well as the values. The row id 42 appears twice, as
  // the sequence and inside event_id, and an absent error is written as null instead of being left
  // out.
  EXPECT_EQ(row.dump(),
            R"({"event_id":"sync-log-42","device_id":"","sequence":42,"rel_path":"a.md","operation":"upload",)"
            R"("status":"success","created_at":"2026-01-01 00:00:00","error":null})");
}

TEST(SyncResultJson, RoundTripsInKeyOrder) {
  SyncResult r{1, 2, 3, 4, 5, {"a", "b"}};
  const Json j = r;
  EXPECT_EQ(j.dump(), R"({"uploaded":1,"downloaded":2,"conflicts":3,"skipped":4,"deleted_remote":5,"errors":["a","b"]})");
  EXPECT_EQ(sync_result_from_json(j), r);
  EXPECT_EQ(SyncResult::from_error(std::string("x")), (SyncResult{0, 0, 0, 0, 0, {"x"}}));
  // An object with missing keys is refused, not filled up with zeros.
  EXPECT_THROW(sync_result_from_json(Json{{"uploaded", 1}}), json::ParseError);
}

}  // namespace
}  // namespace quillora::sync::engine
