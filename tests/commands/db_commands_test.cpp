/*
 * Runs the database commands for notes, tags, links, search and status through the bridge, and
 * compares their JSON answers, error texts and the rows left behind. The fixture starts each test
 * with two live notes and a trashed one that share links and tags, so many checks turn on whether
 * the trashed note is left out. The last test runs without that fixture, on a placeholder
 * database.
 */
#include "commands/db_commands.h"

#include <gtest/gtest.h>

#include <future>

#include "bridge/command_threads.h"
#include "db/database.h"
#include "db/listings.h"
#include "db/note_links.h"
#include "db/search.h"
#include "support/db_commands_fixture.h"
#include "support/json_members.h"
#include "support/shell_fixture.h"

namespace quillora::commands {
namespace {

// Notes a and t both link to Beta, which is b. Tag 1 is on a, tag 2 on a and b, and tag 3 on the
// trashed t alone. The note t gets its link and tag before it is trashed, so the listings have
// something to filter out.
struct DbCommandsTest : testing::DbCommandsFixture {
  void SetUp() override {
    add_note("a", "Alpha", "alpha text [[Beta]]", (root() / "a.md").string());
    add_note("b", "Beta", "beta text", (root() / "b.md").string());
    add_note("t", "Trashed", "gone [[Beta]]", (root() / "t.md").string());
    // Tags are kept in two places: a JSON list in the note's own column and rows in note_tags.
    // They differ on purpose here, since get_note_meta must answer "x" from the column while the
    // tag listings use the rows.
    exec("UPDATE notes SET tags='[\"x\"]', metadata='{\"ai_summary\":\" s \"}' WHERE id='a';"
         "INSERT INTO tags(id,name,color) VALUES (1,'Zeta','#111'),(2,'alpha','#222'),(3,'中文','#333');"
         "INSERT INTO note_tags(note_id,tag_id) VALUES ('a',1),('a',2),('b',2),('t',3);");
    db::queries::update_backlinks(conn(), "a", {"Beta"});
    db::queries::update_backlinks(conn(), "t", {"Beta"});
    trash_note("t");
  }
};

TEST_F(DbCommandsTest, NoteMetaReads) {
  const Json a = ok("get_note_meta", {{"noteId", "a"}});
  EXPECT_EQ(a["tags"], Json::array({"x"}));
  EXPECT_EQ(a["ai_summary"], " s ");
  EXPECT_EQ(testing::member_names(a), (std::vector<std::string>{"id", "title", "file_path", "tags", "word_count",
                                                                "is_pinned", "created_at", "updated_at", "ai_summary"}));
  EXPECT_EQ(ok("get_note_meta", {{"noteId", "t"}})["title"], "Trashed") << "trashed notes are found by id";
  EXPECT_EQ(err("get_note_meta", {{"noteId", "zz"}}), "笔记不存在");
  EXPECT_EQ(err("get_note_meta"),
            "invalid args `noteId` for command `get_note_meta`: command get_note_meta missing required key noteId");
  EXPECT_EQ(ok("get_all_note_meta").size(), 2u);

  // A negative word count cannot be read into the record. One such row fails the whole listing,
  // not just its own note.
  exec("UPDATE notes SET word_count=-1 WHERE id='b'");
  EXPECT_TRUE(err("get_note_meta", {{"noteId", "b"}}).starts_with("获取元数据失败: "));
  EXPECT_TRUE(err("get_all_note_meta").starts_with("Failed to load note metadata: "));
}

TEST_F(DbCommandsTest, UpdateNoteMetaReadsTheRecordStrictly) {
  // The id in the record differs from the noteId argument. The argument chooses the row, and the
  // last query on titles shows that no note called "other" comes into being.
  const Json good = {{"id", "other"},       {"title", "Alpha"}, {"file_path", "p"}, {"tags", {"x"}},
                     {"word_count", 3},      {"is_pinned", true}, {"created_at", ""}, {"updated_at", ""}};
  // An old date makes any change of updated_at visible.
  exec("UPDATE notes SET updated_at='2000-01-01 00:00:00' WHERE id='a'");
  EXPECT_EQ(ok("update_note_meta", {{"noteId", "a"}, {"meta", good}}), nullptr);
  // The query joins two columns: the pin flag 1 followed by 2000-01-01 gives 12000-01-01.
  EXPECT_EQ(text_of("SELECT is_pinned||updated_at FROM notes WHERE id='a'"), "12000-01-01 00:00:00")
      << "a pin change alone keeps updated_at";
  Json renamed = good;
  renamed["title"] = "阿尔法";
  ok("update_note_meta", {{"noteId", "a"}, {"meta", renamed}});
  EXPECT_EQ(text_of("SELECT title FROM notes WHERE id='a'"), "阿尔法");
  // A new title must also renew the table of single Chinese characters, so 阿 from 阿尔法 has to be
  // there once.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_cjk_chars WHERE note_id='a' AND character='阿'"), 1);
  EXPECT_EQ(text_of("SELECT title FROM notes WHERE id='other'"), "");

  struct Case {
    const char* key;
    Json value;  // null: remove the key
    const char* detail;
  };
  // Types are not converted: 3.0 is refused for an integer even though it is whole, and 1 is
  // refused for a boolean. `detail` is just a fragment that the message must contain.
  const Case cases[] = {
      {"created_at", nullptr, "missing field `created_at`"},
      {"word_count", -1, "word_count"},
      {"word_count", 1.5, "word_count"},
      {"word_count", 3.0, "word_count"},
      {"is_pinned", 1, "is_pinned"},
      {"tags", Json::array({1}), "tags"},
  };
  for (const auto& c : cases) {
    Json meta = good;
    if (c.value.is_null()) meta.erase(c.key);
    else meta[c.key] = c.value;
    const auto text = err("update_note_meta", {{"noteId", "a"}, {"meta", meta}});
    EXPECT_TRUE(text.starts_with("invalid args `meta` for command `update_note_meta`")) << text;
    EXPECT_NE(text.find(c.detail), std::string::npos) << text;
  }
  // A record may also come as an array in field order, nine members with ai_summary last. Removing
  // index 8 leaves eight and fails on the length, while the object form above may omit ai_summary.
  Json as_array = Json::array({"a", "T", "p", Json::array(), 0, false, "", "", nullptr});
  EXPECT_EQ(ok("update_note_meta", {{"noteId", "b"}, {"meta", as_array}}), nullptr);
  as_array.erase(8);
  EXPECT_NE(err("update_note_meta", {{"noteId", "b"}, {"meta", as_array}}).find("length"), std::string::npos);
  EXPECT_EQ(err("update_note_meta", {{"noteId", "zz"}, {"meta", good}}), "更新元数据失败: 记录不存在");
}

TEST_F(DbCommandsTest, OrderAndTagListings) {
  EXPECT_EQ(ok("update_note_order", {{"noteId", "b"}, {"newOrder", 7}}), nullptr);
  EXPECT_EQ(int_of("SELECT note_order FROM notes WHERE id='b'"), 7);
  // An unknown note is no error here, unlike in update_note_meta: no row matches and the answer is
  // still null.
  EXPECT_EQ(ok("update_note_order", {{"noteId", "zz"}, {"newOrder", 1}}), nullptr);
  EXPECT_FALSE(err("update_note_order", {{"noteId", "b"}, {"newOrder", 2.0}}).find("newOrder") == std::string::npos);

  const Json by_tag = ok("get_notes_by_tag", {{"tagId", 2}});
  ASSERT_EQ(by_tag.size(), 2u);
  EXPECT_EQ(by_tag[0]["created_at"], "");
  EXPECT_EQ(by_tag[0]["note_order"], 0);
  EXPECT_EQ(ok("get_notes_by_tag", {{"tagId", 3}}), Json::array()) << "only trashed notes carry it";
  EXPECT_EQ(ok("get_note_tags", {{"noteId", "t"}})[0]["name"], "中文");

  const Json tags = ok("get_tags");
  ASSERT_EQ(tags.size(), 3u);
  // Zeta comes first, which a sort that ignores case would not give.
  EXPECT_EQ(tags[0]["name"], "Zeta");
  EXPECT_EQ(tags[1]["name"], "alpha");
  // The row that ties t to tag 3 is missing from the answer because t is trashed. The counts below
  // drop tag 3 for the same reason, and [2,2] is tag 2 on the notes a and b.
  EXPECT_EQ(ok("get_notes_tags_bulk"), Json::parse(R"([["a",1,"Zeta","#111"],["a",2,"alpha","#222"],["b",2,"alpha","#222"]])"));
  const Json counts = ok("get_tag_note_counts");
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0], Json::array({2, 2}));
}

TEST_F(DbCommandsTest, SearchBacklinksAndGraph) {
  EXPECT_EQ(ok("search_notes", {{"query", ""}}), Json::array());
  const Json hits = ok("search_notes", {{"query", "beta"}});
  ASSERT_FALSE(hits.empty());
  for (const auto& hit : hits) EXPECT_NE(hit["note_id"], "t");

  const Json back = ok("get_backlinks", {{"noteId", "b"}});
  ASSERT_EQ(back.size(), 1u) << "the trashed source is left out";
  EXPECT_EQ(back[0]["source_note_id"], "a");
  EXPECT_EQ(back[0]["context"], "");

  const Json graph = ok("get_all_links");
  EXPECT_EQ(graph["edges"], Json::parse(R"([{"source":"a","target":"b"}])"));
  ASSERT_EQ(graph["nodes"].size(), 2u);
  // Nodes are the notes that take part in a link, so without links the graph is empty although
  // both notes still exist.
  exec("DELETE FROM backlinks");
  EXPECT_EQ(ok("get_all_links"), Json::parse(R"({"nodes":[],"edges":[]})"));
}

TEST_F(DbCommandsTest, SearchAnswersWhileTheSerialThreadAndTheWriterAreBusy) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> serial_held;
  // The task keeps the serial thread blocked until `release` is set. It holds its own copy of the
  // shared future.
  ASSERT_TRUE(app.threads->serial.post([&serial_held, released] {
    serial_held.set_value();
    released.wait();
  }));
  // Waits until the task is really running; otherwise the search could slip in before the thread
  // is blocked.
  serial_held.get_future().wait();
  {
    // The calls below return only if a search needs neither the serial thread nor the writer's
    // lock. If it did, the test would hang here, since this thread holds the lock and sets
    // `release` later.
    std::lock_guard writer(app.db->writer->mutex);
    const Json hits = ok("search_notes", {{"query", "beta"}});
    EXPECT_TRUE(hits.is_array() && !hits.empty() && hits[0]["note_id"] == "b") << hits.dump();
    // One character over the limit must be refused under the same conditions.
    const std::string too_long = err("search_notes", {{"query", std::string(db::queries::kSearchQueryMaxChars + 1, 'x')}});
    EXPECT_EQ(too_long, "搜索失败: " + std::string(db::queries::kSearchQueryTooLong));
  }
  release.set_value();
}

// The whole answer, member order included: edges by source row, each source's
// targets in byte order, trashed ends and repeats left out; then the linked
// notes. Titles and paths hold what a text encoder must get right.
TEST_F(DbCommandsTest, LinkGraphAnswerIsExact) {
  const std::string poem = (root() / "诗" / "静夜思.md").string();
  const std::string odd = (root() / "odd.md").string();
  add_note("c", "静夜思 \"床前\" \\ 明月光", "", poem);
  add_note("d", "😀 tab\tline\nend \u2028", "", odd);
  // Of the six rows, the repeated c to a is merged and d to t is dropped because t is trashed,
  // while the link from c to itself stays. With a to b from SetUp that makes five edges. The row c
  // to d is inserted before c to a, so the expected order must come from sorting.
  exec("INSERT INTO backlinks(source_note_id, target_note_id) VALUES "
       "('c','d'),('c','a'),('d','c'),('c','a'),('d','t'),('c','c')");
  const Json expected = {
      {"nodes",
       {{{"id", "a"}, {"title", "Alpha"}, {"file_path", (root() / "a.md").string()}},
        {{"id", "b"}, {"title", "Beta"}, {"file_path", (root() / "b.md").string()}},
        {{"id", "c"}, {"title", "静夜思 \"床前\" \\ 明月光"}, {"file_path", poem}},
        {{"id", "d"}, {"title", "😀 tab\tline\nend \u2028"}, {"file_path", odd}}}},
      {"edges",
       {{{"source", "a"}, {"target", "b"}},
        {{"source", "c"}, {"target", "a"}},
        {{"source", "c"}, {"target", "c"}},
        {{"source", "c"}, {"target", "d"}},
        {{"source", "d"}, {"target", "c"}}}}};
  const Json graph = ok("get_all_links");
  EXPECT_EQ(graph, expected) << graph.dump();
}

TEST_F(DbCommandsTest, HomeSnapshot) {
  // The answer follows the order of the request: the unknown id is skipped, the repeated one is
  // answered twice, and the trashed note is found because it was asked for by id.
  const Json snap = ok("get_home_snapshot", {{"noteIds", {"t", "zz", "a", "a"}}});
  ASSERT_EQ(snap["metas"].size(), 3u);
  EXPECT_EQ(snap["metas"][0]["id"], "t");
  EXPECT_EQ(snap["metas"][1]["id"], "a");
  EXPECT_EQ(snap["noteTags"].size(), 5u) << "t once, a twice with two tags each";
  // Each entry is id, name, color and count. Tag 3 is absent since only the trashed note has it,
  // although noteTags above does include it.
  EXPECT_EQ(snap["topTags"], Json::parse(R"([[2,"alpha","#222",2],[1,"Zeta","#111",1]])"));

  // Eleven more tags of count 1: the ties are broken by name and the list is cut at ten.
  for (int i = 0; i < 11; ++i)
    exec("INSERT INTO tags(id,name) VALUES (" + std::to_string(100 + i) + ",'t" + std::to_string(10 + i) +
         "'); INSERT INTO note_tags(note_id,tag_id) VALUES ('b'," + std::to_string(100 + i) + ")");
  // After alpha with two notes come the ties by name: Zeta, as an uppercase letter sorts first,
  // then t10 to t17. The tags t18, t19 and t20 are cut off.
  const Json top = ok("get_home_snapshot", {{"noteIds", Json::array()}})["topTags"];
  ASSERT_EQ(top.size(), 10u);
  EXPECT_EQ(top[1][1], "Zeta");
  EXPECT_EQ(top[9][1], "t17");
  EXPECT_NE(err("get_home_snapshot", {{"noteIds", {1}}}).find("noteIds"), std::string::npos);
}

TEST_F(DbCommandsTest, SetDatabaseStatus) {
  // The command resolves the note's path on disk, so the files must exist. The one in `sub` also
  // creates the folder that is used below as a wrong root.
  write("a.md", "x");
  write("b.md", "x");
  write("sub/keep.md", "x");
  const std::string r = root().string();
  auto set = [&](const std::string& id, const std::string& status, const std::string& rootPath) {
    return call("set_database_status", {{"noteId", id}, {"status", status}, {"rootPath", rootPath}});
  };
  // Setting a status adds one key and keeps ai_summary. "unset" removes the key again, and a
  // second "unset" changes nothing.
  EXPECT_EQ(testing::value_of(set("a", "done", r)), nullptr);
  EXPECT_EQ(text_of("SELECT metadata FROM notes WHERE id='a'"), R"({"ai_summary":" s ","database_status":"done"})");
  EXPECT_EQ(testing::value_of(set("a", "unset", r)), nullptr);
  EXPECT_EQ(testing::value_of(set("a", "unset", r)), nullptr);
  EXPECT_EQ(text_of("SELECT metadata FROM notes WHERE id='a'"), R"({"ai_summary":" s "})");

  // This is valid JSON but not an object, so there is no place to put the status key.
  exec("UPDATE notes SET metadata='[1]' WHERE id='b'");
  struct Case {
    std::string id, status, root, error;
  };
  // The cases also fix the order of the checks: zz with the bad status "Done" reports the missing
  // note, so the note is looked up before the status is judged. A trashed note counts as missing.
  // A folder inside the library and one outside it get different texts.
  const Case cases[] = {
      {"a", "Done", r, "笔记状态无效"},
      {"zz", "Done", r, "笔记不存在或已删除"},
      {"t", "done", r, "笔记不存在或已删除"},
      {"a", "done", r + "/sub", "笔记库已切换，请重新操作"},
      {"a", "done", dir().path().string(), "文件路径超出当前笔记目录"},
      {"b", "done", r, "笔记不存在、已删除或元数据无效，请刷新后重试"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::error_of(set(c.id, c.status, c.root)), c.error) << c.id << c.status;
  // Done last, because the cases above need the file. The row for a is still there, so the failure
  // comes from resolving its path.
  std::filesystem::remove(root() / "a.md");
  EXPECT_TRUE(testing::error_of(set("a", "done", r)).starts_with("无法解析路径")) << "the file is gone";
}

TEST(DbCommandsPlaceholder, CommandsFailWithTheirPrefixBeforeStartUp) {
  testing::TempDir dir;
  bridge::AppState app(dir / "data", dir / "data" / "q.db");
  // The placeholder state has no tables, so each command reaches the database and fails there.
  // get_note_meta puts its own prefix in front of that error, while get_tags passes it on as it
  // is.
  app.db = std::make_shared<db::DbState>(db::make_placeholder_state());
  testing::GateFlag gate;
  gate.install(app);
  EXPECT_TRUE(testing::error_of(testing::invoke(app, "get_note_meta", {{"noteId", "a"}})).starts_with("获取元数据失败: no such table"));
  EXPECT_TRUE(testing::error_of(testing::invoke(app, "get_tags")).starts_with("no such table"));
}

}  // namespace
}  // namespace quillora::commands
