/*
 * Checks the commands for the trash listing, the sync log and stored AI conversations. Rows the
 * commands would not produce themselves, such as odd time formats or a NULL version, are placed by
 * SQL and then read back through the commands. The notes root is the state that matters most: it
 * decides which trash entries are shown and how log paths are stored.
 */
#include <gtest/gtest.h>

#include "access/path_policy.h"
#include "commands/db_commands.h"
#include "db/database.h"
#include "support/db_commands_fixture.h"
#include "support/shell_fixture.h"

namespace quillora::commands {
namespace {

using HistoryCommandsTest = testing::DbCommandsFixture;

// Five rows go in and three come out. "sib" starts with the text of the root but goes on with
// "x/", so it is a neighbouring folder, and "rootcase" is the root itself, not something inside
// it. Both carry the latest time and would head the list if the filter let them through. "mid"
// stays although its path is in upper case.
TEST_F(HistoryCommandsTest, TrashListingShowsTheCurrentLibraryNewestFirst) {
  const std::string r = root().string();
  // The root path with its ASCII letters in upper case (the temp folder is ASCII).
  std::string upper = r;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  exec("INSERT INTO trash_entries(id,kind,original_path,trash_path,note_ids,deleted_at) VALUES "
       "('old','note','" + r + "/Plan.md','x1','[]','2026-01-01 10:00:00'),"
       "('new','directory','" + r + "/sub','x2','[]','2026-01-02T09:00:00+08:00'),"
       "('mid','note','" + upper + "/case.md','x3','[]','2026-01-01 12:00:00'),"
       "('sib','note','" + r + "x/n.md','x4','[]','2026-01-03 00:00:00'),"
       "('rootcase','note','" + upper + "','x5','[]','2026-01-03 00:00:00')");
  const Json items = ok("list_trashed");
  ASSERT_EQ(items.size(), 3u) << items.dump();
  // 09:00+08:00 is 01:00 UTC on Jan 2: still the newest, but compared as a time.
  EXPECT_EQ(items[0]["id"], "new");
  EXPECT_EQ(items[0]["title"], "sub");
  EXPECT_EQ(items[1]["id"], "mid");
  EXPECT_EQ(items[2]["title"], "Plan.md");

  // As plain text 11:00 would sort between the 10:00 and 12:00 rows. Only a comparison that
  // applies the offset puts it last.
  exec("UPDATE trash_entries SET deleted_at='2026-01-01 11:00:00+08:00' WHERE id='new'");
  EXPECT_EQ(ok("list_trashed")[2]["id"], "new") << "03:00 UTC on Jan 1 is the oldest";

  // Without a trusted root the listing is refused instead of showing every entry.
  app.policy.load()->set_trusted_root(std::nullopt);
  EXPECT_EQ(err("list_trashed"), "尚未配置可信笔记目录");
}

TEST_F(HistoryCommandsTest, SyncLog) {
  const auto first = ok("append_sync_log", {{"filePath", "a.md"}, {"action", "upload"}, {"status", "ok"}});
  const auto second = ok("append_sync_log", {{"filePath", "b.md"}, {"backend", ""}, {"action", "x"}, {"status", "err"},
                                             {"errorMessage", "boom"}});
  EXPECT_GT(second.get<std::int64_t>(), first.get<std::int64_t>());
  exec("INSERT INTO sync_log(file_path,backend,target_id,action,status) VALUES ('c.md','webdav','t1','pull','ok')");
  const Json all = ok("list_sync_logs");
  ASSERT_EQ(all.size(), 3u);
  // The log is listed newest first, so index 1 is b.md and index 2 is a.md. An empty backend that
  // was sent is kept as it is; one that was left out becomes "unknown".
  EXPECT_EQ(all[1]["backend"], "");
  EXPECT_EQ(all[1]["error_message"], "boom");
  EXPECT_EQ(all[2]["backend"], "unknown");
  EXPECT_EQ(all[2]["version"], 1);

  struct Case {
    Json args;
    std::size_t rows;
  };
  // Only t1 has a matching row, and an empty target id matches none. A limit of 0 returns nothing,
  // while -1 lifts the limit and returns all three rows.
  const Case cases[] = {{{{"targetId", "t1"}}, 1}, {{{"targetId", ""}}, 0}, {{{"limit", 0}}, 0}, {{{"limit", -1}}, 3},
                        {{{"limit", 2}}, 2}};
  for (const auto& c : cases) EXPECT_EQ(ok("list_sync_logs", c.args).size(), c.rows) << c.args.dump();
  // 2.5 is no integer, and 3000000000 is above 2147483647, the largest signed 32-bit value. Both
  // are refused, not rounded or cut.
  for (const Json& bad : {Json(2.5), Json(3000000000LL)})
    EXPECT_NE(err("list_sync_logs", {{"limit", bad}}).find("invalid args `limit`"), std::string::npos);

  exec("UPDATE sync_log SET version=NULL WHERE file_path='a.md'");
  EXPECT_EQ(ok("list_sync_logs").size(), 2u) << "an unreadable row is left out";
  EXPECT_EQ(ok("clear_sync_logs"), nullptr);
  EXPECT_EQ(ok("list_sync_logs"), Json::array());
  // Clearing the log must not restart the ids, or an id handed out earlier could come to mean
  // another entry.
  EXPECT_GT(ok("append_sync_log", {{"filePath", "d"}, {"action", "a"}, {"status", "s"}}).get<std::int64_t>(),
            second.get<std::int64_t>());
}

// The paths of the log stay relative to the notes folder.
TEST_F(HistoryCommandsTest, SyncLogPathsStayInTheNotesFolder) {
  const std::string r = root().string();
  // A path inside the root loses the root prefix. The root itself, with or without a trailing
  // slash, is stored as an empty path.
  const std::pair<std::string, std::string> kept[] = {
      {"a/b.md", "a/b.md"}, {r + "/sub/c.md", "sub/c.md"}, {r, ""}, {r + "/", ""}};
  for (const auto& [given, stored] : kept) {
    ok("append_sync_log", {{"filePath", given}, {"action", "watch_start"}, {"status", "success"}});
    // With a limit of 1 the reply holds the newest row, which is the one just appended.
    EXPECT_EQ(ok("list_sync_logs", {{"limit", 1}})[0]["file_path"], stored) << given;
  }
  // Backslashes count as separators, so the second path climbs too. The last one starts with the
  // root and is still refused for its parent step, not for lying outside.
  const std::pair<std::string, std::string_view> refused[] = {
      {"../../x", path_policy::kParentComponent},
      {"a\\..\\..\\x", path_policy::kParentComponent},
      {"/etc/passwd", path_policy::kOutsideRoot},
      {r + "/../x.md", path_policy::kParentComponent},
  };
  for (const auto& [given, text] : refused) {
    EXPECT_EQ(err("append_sync_log", {{"filePath", given}, {"action", "a"}, {"status", "s"}}), text) << given;
  }
  // Only the accepted paths left a row behind.
  EXPECT_EQ(ok("list_sync_logs").size(), std::size(kept));
}

TEST_F(HistoryCommandsTest, AiConversations) {
  add_note("n1", "N", "x", (root() / "n.md").string());
  const auto id = ok("save_ai_conversation", {{"noteId", "n1"}, {"title", "T"}, {"messages", "[1]"}, {"model", "m"}});
  // Both times are set far back so that an update which touched created_at would be noticed below.
  exec("UPDATE ai_conversations SET created_at='2000-01-01 00:00:00', updated_at='2000-01-01 00:00:00'");
  // Passing a known id updates that conversation and returns the same id, so the list still has
  // one entry.
  EXPECT_EQ(ok("save_ai_conversation", {{"noteId", "n1"}, {"messages", "[2]"}, {"conversationId", id}}), id);
  Json listed = ok("list_ai_conversations", {{"noteId", "n1"}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["messages"], "[2]");
  EXPECT_EQ(listed[0]["title"], nullptr) << "an update clears what is not sent again";
  EXPECT_EQ(listed[0]["model"], nullptr);
  EXPECT_EQ(listed[0]["created_at"], "2000-01-01 00:00:00");

  // An unknown id is not an error: a new conversation is stored under an id of its own. It has no
  // note, which is allowed, unlike a note id that does not exist.
  const auto fresh = ok("save_ai_conversation", {{"messages", "m"}, {"conversationId", 999}});
  EXPECT_NE(fresh, 999);
  EXPECT_EQ(ok("list_ai_conversations").size(), 2u);
  EXPECT_EQ(ok("list_ai_conversations", {{"limit", 0}}), Json::array());
  EXPECT_TRUE(err("save_ai_conversation", {{"noteId", "ghost"}, {"messages", "m"}})
                  .starts_with("保存AI对话失败: 记录不存在"));
  // Deleting an id that is not there succeeds quietly.
  EXPECT_EQ(ok("delete_ai_conversation", {{"id", 12345}}), nullptr);
  EXPECT_EQ(ok("delete_ai_conversation", {{"id", fresh}}), nullptr);
  EXPECT_EQ(ok("list_ai_conversations").size(), 1u);
}

}  // namespace
}  // namespace quillora::commands
