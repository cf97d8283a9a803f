/*
 * Tests how searchable facts (headings, summary, topic tags) are drawn from a note and stored in
 * its metadata column. The first test calls the extraction alone with small texts. The others go
 * through the database, where an update merges the facts into the stored JSON and returns an error
 * text, or nothing on success. They also check that foreign keys survive, even when the stored
 * metadata cannot be read.
 */
#include "library/knowledge_metadata.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "support/db_fixture.h"

namespace ix = quillora::library;
using Strings = std::vector<std::string>;

namespace {

TEST(KnowledgeFacts, HeadingsSummaryAndTopics) {
  auto f = ix::knowledge_facts("", "", "");
  EXPECT_EQ(f.summary, ix::kNoSummaryText);
  EXPECT_TRUE(f.headings.empty());
  EXPECT_EQ(f.auto_tags, Strings{"未分类"});

  f = ix::knowledge_facts("t", "/n/x.md", "# Title here\n##\n  #word\n- short\n**bold text** line\n> quoted words\n4th line is long");
  // "##" has no text and gives no heading, while "#word" counts without a space after the mark.
  EXPECT_EQ(f.headings, (Strings{"Title here", "word"}));
  // Marks are stripped and the short lines "word" and "short" left out. Three lines are then
  // taken, so the fourth long one is dropped.
  EXPECT_EQ(f.summary, "Title here bold text line quoted words");
  // White space before the mark is any kind; a byte that is not UTF-8 is not white space.
  EXPECT_EQ(ix::knowledge_facts("", "", "\t\u3000\u2003# 全角\n\xff# no\n\xc2\xa0## nbsp\n\u3000x #").headings,
            (Strings{"全角", "nbsp"}));

  std::string long_heading = "# " + std::string(100, 'h');
  EXPECT_EQ(ix::knowledge_facts("", "", long_heading).headings[0].size(), 80u);
  std::string many;
  for (int i = 0; i < 17; ++i) many += "# h" + std::to_string(i) + "\n";
  EXPECT_EQ(ix::knowledge_facts("", "", many).headings.size(), 16u);

  // The comment contains a ">" of its own, so it has to be removed up to "-->". The unclosed "<"
  // in the next line must not swallow the line after it.
  EXPECT_EQ(ix::knowledge_facts("", "", "<!-- quillora:visual a>b --> visible text\nabc<def\n六个中文字符").summary,
            "visible text 六个中文字符");
  EXPECT_EQ(ix::knowledge_facts("OneDrive sync", "/n/项目/x.md", "").auto_tags, (Strings{"同步", "项目"}));
  // Seven topic words give six tags; the last one, 写作, falls to the limit.
  EXPECT_EQ(ix::knowledge_facts("", "", "ai 同步 学习 考试 项目 会议 写作").auto_tags.size(), 6u);
  EXPECT_EQ(ix::knowledge_facts("", "", "ai 同步 学习 考试 项目 会议 写作").auto_tags.back(), "会议");
}

class KnowledgeUpdate : public quillora::testing::DbFixture {};

TEST_F(KnowledgeUpdate, MergesKeysAndKeepsUpdatedAt) {
  add_note("n1", "t", "c", "/n/a.md");
  conn().sqlite().exec("UPDATE notes SET metadata='{\"keep\":1}', updated_at='2000-01-01 00:00:00'");
  EXPECT_FALSE(ix::update_knowledge_metadata(conn(), "n1", "t", "/n/a.md", "# Heading\n"));
  auto meta = quillora::Json::parse(text_of("SELECT metadata FROM notes"));
  EXPECT_EQ(meta["keep"], 1);
  EXPECT_EQ(meta["knowledge_index_version"], "1.8");
  EXPECT_EQ(meta["knowledge_indexed_at"], "local");
  EXPECT_EQ(meta["headings"], quillora::Json::array({"Heading"}));
  // Indexing is not an edit, so the note's time must stay as it was.
  EXPECT_EQ(text_of("SELECT updated_at FROM notes"), "2000-01-01 00:00:00");
  conn().sqlite().exec("UPDATE notes SET metadata='not json'");
  EXPECT_FALSE(ix::update_knowledge_metadata(conn(), "n1", "t", "/n/a.md", ""));
  // Text that is not JSON is replaced by a fresh object, which holds the five keys of the update
  // and nothing else.
  EXPECT_EQ(quillora::Json::parse(text_of("SELECT metadata FROM notes")).size(), 5u);
  conn().sqlite().exec("CREATE TRIGGER f BEFORE UPDATE ON notes BEGIN SELECT RAISE(ABORT,'nope'); END");
  EXPECT_EQ(ix::update_knowledge_metadata(conn(), "n1", "t", "/n/a.md", "").value_or(""), "更新知识库元数据失败: nope");
}

// Reading notes.metadata is refused; writing it is not.
int deny_metadata_reads(void*, int action, const char* table, const char* column, const char*, const char*) {
  // SQLite passes other strings, or null, in these arguments for other actions, so the action and
  // both pointers are checked before the names are compared. An UPDATE of the column arrives as a
  // different action and passes.
  if (action == SQLITE_READ && table && column && std::string(table) == "notes" && std::string(column) == "metadata")
    return SQLITE_DENY;
  return SQLITE_OK;
}

TEST_F(KnowledgeUpdate, AFailedReadLeavesTheStoredKeys) {
  add_note("n1", "t", "c", "/n/a.md");
  conn().sqlite().exec("UPDATE notes SET metadata='{\"keep\":1}'");
  sqlite3_set_authorizer(conn().sqlite().getHandle(), deny_metadata_reads, nullptr);
  // Treating the refused read as empty metadata would let the write that follows wipe out "keep".
  const auto error = ix::update_knowledge_metadata(conn(), "n1", "t", "/n/a.md", "# Heading\n");
  // Must be lifted before the check below, which reads the same column.
  sqlite3_set_authorizer(conn().sqlite().getHandle(), nullptr, nullptr);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with(ix::kReadFailed)) << *error;
  EXPECT_EQ(text_of("SELECT metadata FROM notes"), "{\"keep\":1}");
}

TEST_F(KnowledgeUpdate, StoresMembersInByteOrderAtEveryLevel) {
  add_note("n1", "t", "c", "/n/a.md");
  conn().sqlite().exec(R"(UPDATE notes SET metadata='{"web_clip":{"title":"x","author":"y"},"document_import":1}')");
  EXPECT_FALSE(ix::update_knowledge_metadata(conn(), "n1", "t", "/n/a.md", ""));
  const std::string stored = text_of("SELECT metadata FROM notes");
  EXPECT_EQ(stored.rfind(R"({"ai_summary":)", 0), 0u) << stored;
  // The "]" closes an array that sorts before "document_import". Sorting applies inside web_clip
  // too, where author now comes before title.
  EXPECT_NE(stored.find(R"(],"document_import":1,"headings":[],"knowledge_index_version":)"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("web_clip":{"author":"y","title":"x"}})"), std::string::npos) << stored;
}

}  // namespace
