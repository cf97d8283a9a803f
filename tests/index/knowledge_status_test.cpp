/*
 * Checks the index figures computed for a folder or for the whole library: notes, words, latest
 * update, and notes with an AI summary or tags. Rows are inserted straight into the notes table,
 * so no file or scan is involved.
 */
#include "index/knowledge_status.h"

#include <gtest/gtest.h>

#include "support/index_fixture.h"

namespace quillora::index {
namespace {

struct KnowledgeStatusTest : testing::IndexFixture {
  void note(const std::string& id, const std::string& path, int words, const std::string& updated,
            const char* metadata, bool trashed = false) {
    std::lock_guard lock(db_->writer->mutex);
    // ?1 appears twice, so the id serves as the title too.
    SQLite::Statement s(db_->writer->connection->sqlite(),
                        "INSERT INTO notes (id, title, file_path, content, word_count, updated_at, "
                        "metadata, is_trashed) VALUES (?1, ?1, ?2, '', ?3, ?4, ?5, ?6)");
    s.bind(1, id);
    s.bind(2, path);
    s.bind(3, words);
    s.bind(4, updated);
    // bind(5) without a value stores SQL NULL, the state of a note without metadata.
    if (metadata) s.bind(5, metadata); else s.bind(5);
    s.bind(6, trashed);
    s.exec();
  }
  KnowledgeIndexStatus status(std::optional<std::string> folder) {
    std::lock_guard lock(db_->writer->mutex);
    return compute_knowledge_index_status(*db_->writer->connection, folder);
  }
};

TEST_F(KnowledgeStatusTest, CountsByPrefixAndMetadataShape) {
  EXPECT_EQ(status(std::nullopt), (KnowledgeIndexStatus{}));
  note("a", "C:/Notes/a.md", 10, "2024-05-01 10:00:00", R"({"ai_summary":"s","auto_tags":["t"]})");
  note("b", "C:/NotesArchive/b.md", 5, "2024-05-03 00:00:00", nullptr);
  note("c", "c:/notes/c.md", 7, "2024-05-04 00:00:00", nullptr);
  // A negative word count adds 0, and a blank summary or an empty tag list does not count as
  // present.
  note("d", "C:/Notes/sub/d.md", -4, "2024-05-02 09:00:00", R"({"ai_summary":"  ","auto_tags":[]})");
  note("e", "C:/Notes/e.md", 1, "2024-04-01 00:00:00", R"({"ai_summary":3,"auto_tags":"x"})");
  note("f", "C:/Notes/f.md", 2, "2024-04-01 00:00:00", "not json");
  note("g", "C:/Notes/g.md", 100, "2025-01-01 00:00:00", R"({"ai_summary":"x"})", true);

  // Notes a, d, e and f: 10 + 0 + 1 + 2 = 13 words. NotesArchive and the lower-case path lie
  // outside the folder, and g is trashed. Only a has a usable summary and tags.
  const KnowledgeIndexStatus in_notes{4, 13, std::string("2024-05-02 09:00:00"), 1, 1};
  for (const char* folder : {"C:\\Notes\\", "C:/Notes", "C:\\Notes", "C:/Notes///"})
    EXPECT_EQ(status(std::string(folder)), in_notes) << folder;
  // Adds b and c: 13 + 5 + 7 = 25 words, with c the latest.
  EXPECT_EQ(status(std::nullopt), (KnowledgeIndexStatus{6, 25, std::string("2024-05-04 00:00:00"), 1, 1}));
  EXPECT_EQ(status(std::string("")).indexed_count, 0u);  // the prefix "/"
}

}  // namespace
}  // namespace quillora::index
