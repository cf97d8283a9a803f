/*
 * Drives the query_database command against a small notes library and checks the rows, order,
 * counts and errors it returns. SetUp fills the tables for each test, query() lays a test's
 * overrides over a default request, and ids() flattens the reply's rows into one string, so a
 * single comparison covers both which notes matched and their order. The first test walks the
 * filters and sort keys; the second checks the reply's other fields, its limits and the rejected
 * requests.
 */
#include <gtest/gtest.h>

#include "commands/db_commands.h"
#include "support/db_commands_fixture.h"
#include "support/shell_fixture.h"

namespace quillora::commands {
namespace {

// Four notes lie under the root. "other" sits in a sibling folder whose path merely starts with
// the same characters as the root, and "gone" is in the trash, so a plain string-prefix match or a
// forgotten trash filter would show up as extra ids.
struct ViewCommandsTest : testing::DbCommandsFixture {
  std::string r;
  void SetUp() override {
    r = root().string();
    // id, title, path, words, pinned, updated, metadata
    const char* notes[][7] = {
        {"n1", "Apple pie", "/a.md", "10", "1", "2026-01-05 20:00:00", R"({"database_status":"done","ai_summary":"Sweet"})"},
        {"n2", "banana", "/sub/b.md", "20", "0", "2026-01-04 10:00:00", R"({"database_status":"Draft"})"},
        {"n3", "Émile", "/c.md", "30", "0", "2026-01-06T01:00:00+08:00", "not json"},
        {"n4", "100% real_", "/d.md", "40", "1", "2026-01-03 10:00:00", R"({"database_status":"draft"})"},
    };
    for (const auto& n : notes) {
      add_note(n[0], n[1], "body", r + n[2]);
      exec(std::string("UPDATE notes SET word_count=") + n[3] + ", is_pinned=" + n[4] + ", updated_at='" + n[5] +
           "', metadata='" + n[6] + "' WHERE id='" + n[0] + "'");
    }
    add_note("other", "Apple elsewhere", "x", r + "x/e.md");
    add_note("gone", "Apple gone", "x", r + "/g.md");
    trash_note("gone");
    exec("INSERT INTO tags(id,name,color) VALUES (1,'fruit','#111'),(2,'Basket','#222');"
         "INSERT INTO note_tags(note_id,tag_id) VALUES ('n1',1),('n1',2),('n2',1)");
  }

  // Overrides replace whole keys of the default request, so a case names just what it changes.
  Json query(Json overrides) {
    Json request = {{"rootPath", r},  {"query", ""},       {"sortKey", "title"}, {"sortDir", "asc"},
                    {"page", 1},      {"pageSize", 25},    {"pinnedOnly", false}};
    for (auto& [k, v] : overrides.items()) request[k] = v;
    return ok("query_database", {{"request", request}});
  }
  static std::string ids(const Json& page) {
    std::string out;
    for (const auto& row : page["rows"]) out += row["meta"]["id"].get<std::string>() + " ";
    return out;
  }
};

TEST_F(ViewCommandsTest, SearchFiltersSortingAndPaging) {
  struct Case {
    Json overrides;
    std::string ids;
  };
  // Any sortDir but "asc", whatever its letter case, sorts descending, and the unknown key "Title"
  // falls back to the update time. "%" is matched literally, or it would return all four notes.
  // Status is exact: "Draft" on n2 counts as unset, as does n3's unparsable metadata. An empty
  // root, or one of slashes alone, lifts the folder limit and lets "other" in.
  const Case cases[] = {
      {Json::object(), "n4 n1 n2 n3 "},
      {{{"sortDir", "DESC"}}, "n3 n2 n1 n4 "},
      {{{"sortDir", "ASCENDING"}}, "n3 n2 n1 n4 "},
      {{{"sortKey", "word_count"}, {"sortDir", "aSc"}}, "n1 n2 n3 n4 "},
      // Times compared as moments: 01:00+08:00 on Jan 6 is Jan 5 17:00 UTC, before n1's 20:00.
      {{{"sortKey", "Title"}}, "n4 n2 n3 n1 "},
      {{{"query", "  APPLE "}}, "n1 "},
      {{{"query", "émile"}}, "n3 "},
      {{{"query", "ÉMILE"}}, "n3 "},
      {{{"query", "%"}}, "n4 "},
      {{{"query", "sweet"}}, "n1 "},
      {{{"query", "basket"}}, "n1 "},
      {{{"query", "sub/"}}, "n2 "},
      {{{"pinnedOnly", true}}, "n4 n1 "},
      {{{"tagId", 1}}, "n1 n2 "},
      {{{"tagId", 99}}, ""},
      {{{"status", "draft"}}, "n4 "},
      {{{"status", "unset"}}, "n2 n3 "},
      {{{"status", "Done"}}, ""},
      {{{"status", ""}}, "n4 n1 n2 n3 "},
      {{{"rootPath", r + "/sub/"}}, "n2 "},
      {{{"rootPath", ""}}, "n4 other n1 n2 n3 "},
      {{{"rootPath", "///"}}, "n4 other n1 n2 n3 "},
      {{{"page", 2}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(query(c.overrides)), c.ids) << c.overrides.dump();

  // These ages are relative to the database clock. Zero days still admits n4 at two hours old but
  // not n2 at two days.
  exec("UPDATE notes SET updated_at=datetime('now','-2 days') WHERE id='n2';"
       "UPDATE notes SET updated_at=datetime('now','-2 hours') WHERE id='n4';"
       "UPDATE notes SET updated_at=datetime('now','-4800 days') WHERE id='n3'");
  EXPECT_EQ(ids(query({{"recentDays", 0}})), "n4 ");
  EXPECT_EQ(ids(query({{"recentDays", 3}})), "n4 n2 ");
  EXPECT_EQ(ids(query({{"recentDays", 5000}})), "n4 n1 n2 ") << "5000 days is cut to 3650";
}

TEST_F(ViewCommandsTest, PageShapeAndTotals) {
  const Json page = query({{"page", 0}, {"pageSize", 0}});
  EXPECT_EQ(page["page"], 1);
  EXPECT_EQ(page["pageSize"], 25);
  EXPECT_EQ(page["total"], 4);
  EXPECT_EQ(page["totalNotes"], 4);
  EXPECT_EQ(page["pinnedNotes"], 2);
  // 10 + 20 + 30 + 40; the sibling and trashed notes add nothing.
  EXPECT_EQ(page["totalWords"], 100);
  EXPECT_TRUE(page["elapsedMs"].is_number_float());
  const Json apple = page["rows"][1];
  EXPECT_EQ(apple["status"], "done");
  EXPECT_EQ(apple["tags"][0]["name"], "Basket");
  EXPECT_EQ(apple["meta"]["ai_summary"], "Sweet");
  EXPECT_EQ(page["rows"][3]["meta"]["ai_summary"], nullptr);
  EXPECT_EQ(page["rows"][3]["status"], "unset");
  EXPECT_EQ(query({{"pageSize", 1000}})["pageSize"], 100);

  // Only n1 matches "apple", so page 9 is past the end: total drops to 0 there, while totalNotes
  // ignores both the query and the page.
  const Json past = query({{"page", 9}, {"query", "apple"}});
  EXPECT_EQ(past["total"], 0);
  EXPECT_EQ(past["totalNotes"], 4);

  // Injection attempts are only values.
  EXPECT_EQ(ids(query({{"sortKey", "title; DROP TABLE notes"}, {"query", "' OR 1=1 --"}})), "");
  // Four notes, "other" and the trashed "gone", which keeps its row.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM notes"), 6);

  // The request may also come as an array, with its fields given by position.
  Json as_array = Json::array({r, "", "title", "asc", 1, 25, nullptr, false, nullptr, nullptr});
  EXPECT_EQ(ok("query_database", {{"request", as_array}})["total"], 4);
  // Integer fields refuse 1.0 although it is whole, and 4294967296 is 2^32, one more than 32
  // unsigned bits hold.
  for (const auto& [key, bad] : std::vector<std::pair<std::string, Json>>{
           {"page", -1}, {"pageSize", 1.0}, {"tagId", 2.5}, {"pinnedOnly", nullptr}, {"page", 4294967296LL}}) {
    Json request = {{"rootPath", r}, {"query", ""}, {"sortKey", ""}, {"sortDir", ""},
                    {"page", 1},     {"pageSize", 25}, {"pinnedOnly", false}};
    request[key] = bad;
    EXPECT_NE(err("query_database", {{"request", request}}).find("invalid args `request`"), std::string::npos) << key;
  }
  // A negative word count makes reading the view fail, which shows the prefix put on such errors.
  exec("UPDATE notes SET word_count=-5 WHERE id='n1'");
  EXPECT_TRUE(err("query_database", {{"request", Json::array({r, "", "title", "asc", 1, 25, nullptr, false, nullptr, nullptr})}})
                  .starts_with("读取数据库视图失败: "));
}

}  // namespace
}  // namespace quillora::commands
