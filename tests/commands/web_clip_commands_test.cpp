#include "commands/web_clip_commands.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "clip/storage.h"
#include "db/connection.h"
#include "db/database.h"
#include "db/note_rows.h"
#include "support/file_commands_fixture.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::value_of;

class WebClipCommandsTest : public testing::FileCommandsFixture {
 protected:
  Json clip(Json extra = Json::object()) {
    Json args = {{"url", "https://example.com/a"}, {"dirPath", notes.string()}, {"content", "Body [[Other]]"}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return value_of(call("clip_web_page", args));
  }
  template <class F>
  auto with_writer(F&& f) {
    std::lock_guard lock(app.db->writer->mutex);
    return f(*app.db->writer->connection);
  }
  void exec(const std::string& sql) {
    with_writer([&](db::Connection& c) {
      c.execute_batch(sql);
      return 0;
    });
  }
};

TEST_F(WebClipCommandsTest, ClipRecordsRowBacklinksAndSortedMetadata) {
  write("Other.md", "# Other");
  with_writer([&](db::Connection& c) {
    db::queries::upsert_note(c, "other-id", "Other", "# Other", path_of("Other.md"));
    return 0;
  });
  const Json r = clip({{"title", "Clip"}, {"metadata", {{"author", " A "}, {"rating", 5}}}});
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "file_path", "source_url", "clipped_at", "word_count",
                                            "content", "metadata"}));
  std::vector<std::string> meta_keys;
  for (auto& [k, v] : r["metadata"].items()) meta_keys.push_back(k);
  EXPECT_EQ(meta_keys, (std::vector<std::string>{"kind", "source_url", "clipped_at", "capture_mode", "author",
                                                 "published_at", "description", "site_name"}));
  EXPECT_EQ(r["file_path"], path_of("网页采集/Clip.md"));
  const std::string id = r["id"];
  EXPECT_EQ(text_of("SELECT id FROM notes WHERE title = 'Clip'"), id);
  EXPECT_EQ(text_of("SELECT target_note_id FROM backlinks WHERE source_note_id = '" + id + "'"), "other-id");
  // The clip's member beside the knowledge members every indexed note has, written once.
  EXPECT_EQ(text_of("SELECT json_extract(metadata, '$.web_clip') FROM notes WHERE id = '" + id + "'"),
            "{\"author\":\"A\",\"capture_mode\":\"article\",\"clipped_at\":\"" +
                r["clipped_at"].get<std::string>() +
                "\",\"description\":null,\"kind\":\"web_clip\",\"published_at\":null,\"site_name\":null,"
                "\"source_url\":\"https://example.com/a\"}");
  EXPECT_EQ(text_of("SELECT json_extract(metadata, '$.knowledge_index_version') FROM notes WHERE id = '" + id + "'"),
            "1.8");
}

TEST_F(WebClipCommandsTest, AnOldRowOfThePathIsReusedAndUntrashed) {
  with_writer([&](db::Connection& c) {
    db::queries::upsert_note(c, "old-id", "Gone", "x", path_of("网页采集/Same.md"));
    c.execute_batch("UPDATE notes SET is_trashed = TRUE");
    return 0;
  });
  const Json r = clip({{"title", "Same"}});
  EXPECT_EQ(r["id"], "old-id");
  EXPECT_EQ(text_of("SELECT is_trashed FROM notes WHERE id = 'old-id'"), "0");
}

TEST_F(WebClipCommandsTest, RefusesFoldersOutsideTheRootAndBadMetadata) {
  fs::create_directories(base / "elsewhere");
  const auto outside = error_of(call("clip_web_page", {{"url", "https://example.com/a"},
                                                       {"dirPath", (base / "elsewhere").string()},
                                                       {"content", "text"}}));
  EXPECT_FALSE(outside.empty());
  EXPECT_FALSE(fs::exists(base / "elsewhere" / "网页采集"));
  const auto bad = error_of(call("clip_web_page", {{"url", "https://example.com/a"}, {"dirPath", notes.string()},
                                                   {"content", "text"}, {"metadata", "text"}}));
  EXPECT_NE(bad.find("metadata"), std::string::npos) << bad;
  EXPECT_EQ(error_of(call("clip_web_page", {{"url", "nope"}, {"dirPath", notes.string()}})),
            "请输入完整网页地址，例如 https://example.com/article");
  EXPECT_EQ(text_of("SELECT COUNT(*) FROM notes"), "0");
}

TEST_F(WebClipCommandsTest, MetadataMergeKeepsOtherKeysAndTheChangeTime) {
  with_writer([&](db::Connection& c) {
    db::queries::upsert_note(c, "n1", "N", "x", path_of("n.md"));
    return 0;
  });
  exec("UPDATE notes SET metadata = '{\"web_clip\":{\"old\":1},\"ai_summary\":{\"z\":1,\"a\":2}}', "
       "updated_at = '2020-01-01 00:00:00' WHERE id = 'n1'");
  clip::WebClipMetadata m;
  m.source_url = "u";
  m.clipped_at = "t";
  m.capture_mode = "url";
  with_writer([&](db::Connection& c) {
    clip::save_web_clip_metadata(c, "n1", m);
    clip::save_web_clip_metadata(c, "missing", m);  // no row: nothing, no error
    return 0;
  });
  EXPECT_EQ(text_of("SELECT metadata FROM notes WHERE id = 'n1'"),
            "{\"ai_summary\":{\"a\":2,\"z\":1},\"web_clip\":{\"author\":null,\"capture_mode\":\"url\",\"clipped_at\":"
            "\"t\",\"description\":null,\"kind\":\"web_clip\",\"published_at\":null,\"site_name\":null,\"source_url\":"
            "\"u\"}}");
  EXPECT_EQ(text_of("SELECT updated_at FROM notes WHERE id = 'n1'"), "2020-01-01 00:00:00");
  for (const char* stored : {"NULL", "'not json'", "'[1,2]'"}) {
    exec(std::string("UPDATE notes SET metadata = ") + stored + " WHERE id = 'n1'");
    with_writer([&](db::Connection& c) {
      clip::save_web_clip_metadata(c, "n1", m);
      return 0;
    });
    EXPECT_EQ(text_of("SELECT json_extract(metadata, '$.web_clip.kind') || json_type(metadata) FROM notes"),
              "web_clipobject")
        << stored;
    EXPECT_EQ(text_of("SELECT (SELECT COUNT(*) FROM json_each(metadata)) FROM notes"), "1") << stored;
  }
}

int deny_metadata(void*, int action, const char*, const char* column, const char*, const char*) {
  return action == SQLITE_READ && column != nullptr && std::string_view(column) == "metadata" ? SQLITE_DENY
                                                                                               : SQLITE_OK;
}

TEST_F(WebClipCommandsTest, AFailedMetadataReadWritesNothing) {
  with_writer([&](db::Connection& c) {
    db::queries::upsert_note(c, "n1", "N", "x", path_of("n.md"));
    c.execute_batch("UPDATE notes SET metadata = '{\"ai_summary\":\"keep\"}'");
    return 0;
  });
  const std::string error = with_writer([&](db::Connection& c) {
    c.clear_statement_cache();
    sqlite3_set_authorizer(c.handle(), deny_metadata, nullptr);
    std::string text;
    try {
      clip::save_web_clip_metadata(c, "n1", clip::WebClipMetadata{});
    } catch (const Error& e) {
      text = e.what();
    }
    sqlite3_set_authorizer(c.handle(), nullptr, nullptr);
    c.clear_statement_cache();
    return text;
  });
  EXPECT_EQ(error, "保存网页采集元数据失败: access to notes.metadata is prohibited");
  EXPECT_EQ(text_of("SELECT metadata FROM notes"), "{\"ai_summary\":\"keep\"}");
}

TEST_F(WebClipCommandsTest, AHeldWriteLockFailsTheMetadataWithItsText) {
  const Json before = clip({{"title", "Locked"}});
  (void)before;
  with_writer([&](db::Connection& c) {
    c.execute_batch("PRAGMA busy_timeout = 50");
    return 0;
  });
  SQLite::Database other((base / "quillora.db").string(), SQLite::OPEN_READWRITE);
  other.exec("BEGIN IMMEDIATE");
  const std::string error = error_of(call("clip_web_page", {{"url", "https://example.com/b"},
                                                            {"dirPath", notes.string()},
                                                            {"content", "second"},
                                                            {"title", "Locked2"}}));
  other.exec("ROLLBACK");
  EXPECT_EQ(error, "索引网页采集失败: database is locked");
  EXPECT_TRUE(exists("网页采集/Locked2.md"));  // the file stays
}

TEST_F(WebClipCommandsTest, ListFiltersByFolderAndFallsBackToHeaderLines) {
  const auto add = [&](const std::string& id, const std::string& rel, const std::string& content,
                       const std::string& metadata) {
    with_writer([&](db::Connection& c) {
      db::queries::upsert_note(c, id, id, content, rel.starts_with("/") ? rel : path_of(rel));
      SQLite::Statement st(c.sqlite(), "UPDATE notes SET metadata = ?1 WHERE id = ?2");
      if (metadata.empty()) {
        st.bind(1);
      } else {
        st.bind(1, metadata);
      }
      st.bind(2, id);
      st.exec();
      return 0;
    });
  };
  add("plain", "网页采集/p.md", "> 来源:  \n> 来源: https://h/x\n> 作者: Header Author\n", "not json");
  add("marker", "other/m.md", "<!-- quillora:web-clip -->\n> 采集方式: 浏览器正文", "");
  add("nulled", "other/n.md", "text", "{\"web_clip\":null}");
  add("stored", "deep/s.md", "> 作者: From Header",
      "{\"web_clip\":{\"source_url\":\"\",\"author\":\"  \",\"clipped_at\":\"c\",\"capture_mode\":\"m\"}}");
  add("none", "other/x.md", "text", "{}");
  add("sibling", (base / "notes2/网页采集/y.md").string(), "text", "{\"web_clip\":{}}");
  exec("UPDATE notes SET updated_at = '2024-01-0' || (rowid) || ' 00:00:00'");
  const Json all = value_of(call("list_web_clips", {{"notesDir", " "}}));
  ASSERT_EQ(all.size(), 5u);  // the sibling folder "notes2" too
  const Json list = value_of(call("list_web_clips", {{"notesDir", notes.string() + "//"}}));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["id"], "stored");  // newest change first
  EXPECT_EQ(list[0]["sourceUrl"], "");
  EXPECT_EQ(list[0]["author"], "From Header");
  EXPECT_EQ(list[0]["clippedAt"], "c");
  EXPECT_EQ(list[1]["id"], "nulled");
  EXPECT_EQ(list[1]["captureMode"], "article");
  EXPECT_EQ(list[2]["id"], "marker");
  EXPECT_EQ(list[2]["captureMode"], "浏览器正文");
  EXPECT_EQ(list[3]["id"], "plain");
  EXPECT_EQ(list[3]["sourceUrl"], "https://h/x");
  EXPECT_EQ(list[3]["clippedAt"], list[3]["updatedAt"]);
  EXPECT_EQ(list[3]["description"], nullptr);
  std::vector<std::string> keys;
  for (auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "filePath", "createdAt", "updatedAt", "sourceUrl",
                                            "clippedAt", "captureMode", "author", "publishedAt", "description",
                                            "siteName"}));
  // Case is compared exactly on Linux.
  std::string upper = notes.string();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(value_of(call("list_web_clips", {{"notesDir", upper}})).empty());
  exec("UPDATE notes SET is_trashed = TRUE WHERE id = 'plain'");
  EXPECT_EQ(value_of(call("list_web_clips", {{"notesDir", notes.string()}})).size(), 3u);
}

}  // namespace
}  // namespace quillora::commands
