/*
 * Checks the SQL side of Outlook note sync: the keys that separate one account and root from
 * another, the single state row per scope, the link rows, and the dates read back from stored
 * remote notes. Nearly every call takes a connection and a scope, and the tests alternate calls
 * with raw SQL to see what reached the tables. Damaged JSON is planted by hand to show that reads
 * report it instead of skipping the row.
 */
#include <gtest/gtest.h>

#include "support/db_fixture.h"
#include "sync/outlook_notes/store.h"

namespace quillora::sync::outlook_notes {
namespace {

class OutlookStore : public quillora::testing::DbFixture {
 protected:
  const std::string scope = outlook_state_scope("acct", "/notes/root");

  // Every link gets the same path, so the link tests depend on local and remote ids alone. A
  // remote note is attached only together with a remote id, and its own id equals it.
  NoteLink link(std::string local, std::optional<std::string> remote, std::string baseline = "b") {
    NoteLink l{std::move(local), "/notes/root/a.md", std::move(baseline), remote, std::nullopt};
    if (remote) {
      cloud_office::OutlookNote n;
      n.id = *remote;
      n.subject = "s";
      l.remote = n;
    }
    return l;
  }
};

TEST_F(OutlookStore, ScopesSeparateAccountsChannelsAndRoots) {
  EXPECT_EQ(outlook_account_key("notes", "a1"), "a1");
  EXPECT_EQ(outlook_account_key("mail_notes", "a1"), "mail-notes:a1");
  EXPECT_EQ(scope, "acct:d93a7e6bf291b023b2407fad1c9b31d0f04b0c4eca21d7a416a0f53fc2af95a3");
  // The scope is "acct:", 5 characters, followed by 64 hex digits for the root, so a change of
  // root starts with separate state.
  EXPECT_EQ(scope.size(), 5u + 64u);
  EXPECT_NE(outlook_state_scope("acct", "/notes/other"), scope);
}

TEST_F(OutlookStore, StateRowKeepsItsOtherColumns) {
  auto fresh = outlook_status_counts(conn(), scope);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(status_to_json(*fresh).dump(),
            R"({"backend":null,"email":null,"folder":null,"enabled":false,"tracked":0,"last_success":null,"last_error":null})");
  // Indexes that SQLite makes for keys are named sqlite_autoindex_..., so this pattern counts the
  // two tables and not their keys.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'outlook_notes_%'"), 2);

  ASSERT_TRUE(set_outlook_enabled(conn(), scope, true));
  // quote() turns NULL into the text "NULL". Without it, one NULL operand would make the whole ||
  // result NULL.
  EXPECT_EQ(text_of("SELECT quote(delta)||quote(last_success)||quote(last_error) FROM outlook_notes_state"),
            "NULLNULLNULL");
  ASSERT_TRUE(save_outlook_delta(conn(), scope, "cursor-1"));
  ASSERT_TRUE(set_outlook_error(conn(), scope, "失败"));
  auto status = outlook_status_counts(conn(), scope);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->enabled);
  EXPECT_TRUE(status->last_success);
  EXPECT_EQ(status->last_error, "失败");
  EXPECT_EQ(*load_outlook_delta(conn(), scope), "cursor-1");
  // Saving a cursor clears the earlier error but must leave the enabled flag alone.
  ASSERT_TRUE(save_outlook_delta(conn(), scope, "cursor-2"));
  status = outlook_status_counts(conn(), scope);
  EXPECT_FALSE(status->last_error);
  EXPECT_TRUE(status->enabled);
  // A scope without a row is not a failure: the load succeeds and holds no cursor.
  EXPECT_EQ(*load_outlook_delta(conn(), "other"), std::nullopt);
}

TEST_F(OutlookStore, LinksAreOnePerLocalAndPerRemoteNote) {
  ASSERT_TRUE(ensure_outlook_schema(conn()));
  // Two rows without a remote id may stand side by side, since SQLite treats NULLs as distinct in
  // a UNIQUE index.
  ASSERT_TRUE(upsert_note_link(conn(), scope, link("l1", std::nullopt, "")));
  ASSERT_TRUE(upsert_note_link(conn(), scope, link("l2", std::nullopt, "")));
  ASSERT_TRUE(upsert_note_link(conn(), scope, link("l3", "r1")));
  // Same remote id, new local id: the row moves.
  ASSERT_TRUE(upsert_note_link(conn(), scope, link("l4", "r1", "b2")));
  auto links = load_note_links(conn(), scope);
  ASSERT_TRUE(links) << links.error();
  ASSERT_EQ(links->size(), 3u);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM outlook_notes_links WHERE local_id='l3'"), 0);
  for (const auto& l : *links)
    if (l.local_id == "l4") {
      ASSERT_TRUE(l.remote);
      EXPECT_EQ(l.remote->id, "r1");
      EXPECT_EQ(l.baseline, "b2");
    }
  // A local id taking a remote id another row holds is refused.
  auto clash = upsert_note_link(conn(), scope, link("l1", "r1"));
  ASSERT_FALSE(clash);
  EXPECT_NE(clash.error().find("UNIQUE"), std::string::npos) << clash.error();
  ASSERT_TRUE(delete_note_link(conn(), scope, "l2"));
  ASSERT_TRUE(delete_note_link(conn(), scope, "missing"));
  // l1 and l4 remain: the refused upsert left l1 in place, and a link without a remote note is
  // still counted as tracked.
  EXPECT_EQ(outlook_status_counts(conn(), scope)->tracked, 2);

  conn().execute_batch("UPDATE outlook_notes_links SET remote_json='{' WHERE local_id='l4'");
  auto corrupt = load_note_links(conn(), scope);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error(), "备忘录同步映射损坏，已停止同步以保护数据");
}

TEST_F(OutlookStore, NoteDatesKeepTheWrittenOffset) {
  add_note("n1", "A", "x", "/notes/root/a.md");
  add_note("n2", "B", "x", "/notes/root/b.md");
  ASSERT_TRUE(ensure_outlook_schema(conn()));
  NoteLink l = link("n1", "r1");
  // This date has a space instead of "T" and an offset of +08:00; the other ends in "Z" and has
  // milliseconds. Output uses "T" and a numeric offset, keeps the fraction, and does not convert
  // the hour to UTC.
  l.remote->lastModifiedDateTime = "2024-01-02 03:04:05+08:00";
  l.remote->extra["createdDateTime"] = "2024-01-02T03:04:05.120Z";
  ASSERT_TRUE(upsert_note_link(conn(), scope, l));
  auto dates = outlook_note_dates(conn(), "/notes/root/a.md");
  ASSERT_TRUE(dates && *dates) << dates.error();
  EXPECT_EQ(dates_to_json(**dates).dump(),
            R"({"created_at":"2024-01-02T03:04:05.120+00:00","modified_at":"2024-01-02T03:04:05+08:00"})");

  // The link's own path is a.md, yet the lookup below uses b.md. The path is matched through the
  // notes row with the same local id.
  NoteLink m = link("n2", "r2");
  // A date that is not a string is dropped like a missing one. The result still exists with both
  // fields empty, unlike an unknown path, which gives no result at all.
  m.remote->extra["createdDateTime"] = 5;
  ASSERT_TRUE(upsert_note_link(conn(), scope, m));
  dates = outlook_note_dates(conn(), "/notes/root/b.md");
  ASSERT_TRUE(dates && *dates);
  EXPECT_FALSE((*dates)->created_at);
  EXPECT_FALSE((*dates)->modified_at);
  EXPECT_FALSE(*outlook_note_dates(conn(), "/notes/root/none.md"));

  conn().execute_batch("UPDATE outlook_notes_links SET remote_json='{' WHERE local_id='n2'");
  auto bad = outlook_note_dates(conn(), "/notes/root/b.md");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "无法读取微软便笺日期");
}

}  // namespace
}  // namespace quillora::sync::outlook_notes
