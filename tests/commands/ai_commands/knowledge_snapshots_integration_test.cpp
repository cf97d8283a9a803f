/*
 * Drives `ai_record_snapshot` and `ai_get_growth_trend` through `call` and compares the replies
 * with the rows in `knowledge_snapshots`. Note and word counts come from files written under the
 * root, while the tag count comes from rows inserted with SQL, whose paths lie outside that
 * folder.
 */
#include "ai/knowledge/knowledge_snapshots.h"

#include <gtest/gtest.h>

#include <ctime>

#include "commands/ai_commands/knowledge_fixture.h"

namespace quillora::ai::knowledge {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::value_of;

using SnapshotTest = commands::ai_commands::KnowledgeCommandsTest;

// Split at blanks, a.md has 3 words and the unspaced b.md has 1, which already makes the total of
// 4. So notes/e.md, whose bytes are not valid UTF-8, counts as a third note but adds no words, and
// c.MD and the trash are left out.
TEST_F(SnapshotTest, CountsOfTheFolderAndTaggedNotes) {
  write("a.md", "hello world [[b]]");
  write("b.md", "你好世界");
  write("c.MD", "upper");
  write(".trash/d.md", "gone");
  write("notes/e.md", std::string("\xff\xfe", 2));
  // Note 1 has two tags but counts once, and note 3 is tagged but trashed, which leaves 1.
  exec("INSERT INTO notes (id, title, file_path) VALUES ('1', 'a', '/x/a.md'), ('2', 'b', '/x/b.md');"
       "INSERT INTO notes (id, title, file_path, is_trashed) VALUES ('3', 'c', '/x/c.md', TRUE);"
       "INSERT INTO tags (name) VALUES ('t'), ('u');"
       "INSERT INTO note_tags (note_id, tag_id) VALUES ('1', 1), ('1', 2), ('3', 1);");
  const Json s = value_of(call("ai_record_snapshot", {{"dirPath", root_text()}}));
  EXPECT_EQ(s["snapshot_date"], utc_date(std::time(nullptr)));
  EXPECT_EQ(s["total_notes"], 3);
  EXPECT_EQ(s["total_words"], 4);
  EXPECT_EQ(s["linked_notes"], 1);
  EXPECT_EQ(s["tagged_notes"], 1);

  EXPECT_EQ(error_of(call("ai_record_snapshot", {{"dirPath", (root_ / "nope").string()}})), "笔记目录不存在");
  EXPECT_EQ(error_of(call("ai_record_snapshot", {{"dirPath", (root_ / "notes").string()}})), "知识快照目录必须是当前笔记库");
}

TEST_F(SnapshotTest, SameDayUpsertKeepsIdAndCreatedAt) {
  write("a.md", "one");
  value_of(call("ai_record_snapshot", {{"dirPath", root_text()}}));
  // An old timestamp makes a rewrite visible: a row replaced on the second call would get a new
  // time.
  exec("UPDATE knowledge_snapshots SET created_at = '2000-01-01 00:00:00'");
  const auto id = int_of("SELECT id FROM knowledge_snapshots");
  write("b.md", "two words");
  const Json s = value_of(call("ai_record_snapshot", {{"dirPath", root_text()}}));
  EXPECT_EQ(s["total_notes"], 2);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM knowledge_snapshots"), 1);
  EXPECT_EQ(int_of("SELECT id FROM knowledge_snapshots"), id);
  EXPECT_EQ(text_of("SELECT created_at FROM knowledge_snapshots"), "2000-01-01 00:00:00");
  EXPECT_EQ(int_of("SELECT total_words FROM knowledge_snapshots"), 3);
}

// The trigger makes SQLite refuse the insert, and its text must reach the caller behind the
// command's prefix.
TEST_F(SnapshotTest, FailedUpsertStoresNothing) {
  exec("CREATE TRIGGER refuse BEFORE INSERT ON knowledge_snapshots BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_EQ(error_of(call("ai_record_snapshot", {{"dirPath", root_text()}})), "记录快照失败: refused");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM knowledge_snapshots"), 0);
}

TEST_F(SnapshotTest, DatesAreUtcWhateverTheZone) {
  // `tzset` makes the C library reread TZ, so a date taken in local time would come out as 15
  // December.
  testing::ScopedEnv tz("TZ", "Asia/Shanghai");
  ::tzset();
  // 07:30 on 15 December in UTC+8.
  EXPECT_EQ(utc_date(static_cast<std::time_t>(1797291000)), "2026-12-14");
}

TEST_F(SnapshotTest, TrendOfTheLastDaysOldestFirst) {
  // SQLite stores the text 'x' as it is, and the row of 2026-12-11 is then left out of the trend
  // instead of failing it.
  exec("INSERT INTO knowledge_snapshots (snapshot_date, total_notes, total_words) VALUES "
       "('2026-12-10', 1, 10), ('2026-12-12', 2, 20), ('2026-12-13', 3, 30), ('2026-12-14', 4, 40);"
       "INSERT INTO knowledge_snapshots (snapshot_date, total_notes) VALUES ('2026-12-11', 'x');");
  auto dates = [&](const Json& args) {
    std::vector<std::string> out;
    for (const auto& r : value_of(call("ai_get_growth_trend", args))) out.push_back(r["snapshot_date"]);
    return out;
  };
  EXPECT_EQ(dates({{"days", 3}}), (std::vector<std::string>{"2026-12-12", "2026-12-13", "2026-12-14"}));
  EXPECT_EQ(dates(Json::object()), (std::vector<std::string>{"2026-12-10", "2026-12-12", "2026-12-13", "2026-12-14"}));
  // Zero is a valid length with an empty result, null acts like a left-out argument, and a
  // negative number is refused when the arguments are read.
  EXPECT_EQ(dates({{"days", 0}}), std::vector<std::string>{});
  EXPECT_EQ(dates({{"days", nullptr}}).size(), 4u);
  EXPECT_NE(error_of(call("ai_get_growth_trend", {{"days", -1}})).find("invalid args `days`"), std::string::npos);
}

}  // namespace
}  // namespace quillora::ai::knowledge
