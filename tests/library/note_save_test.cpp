/*
 * Saves, creates and imports notes and checks that the file on disk and its rows agree afterwards.
 * A save writes the text and then indexes it: the note row, its links and its CJK characters, plus
 * a fingerprint for imports. When a database step fails, both the file and the rows must return to
 * their former state. The remaining tests cover the choice of file names, the check against
 * deleted names, paths relative to the root and the removal of stale index rows.
 */
#include <gtest/gtest.h>

#include "db/fingerprints.h"
#include "library/knowledge_metadata.h"
#include "library/note_repository.h"
#include "support/library_fixture.h"

namespace nr = quillora::note_repository;
namespace ix = quillora::library;
namespace fs = std::filesystem;

namespace {

class NoteSave : public quillora::testing::LibraryFixture {
 protected:
  // Hands the caught error back so that the caller can check its kind and message. If nothing is
  // thrown, the test is marked as failed but goes on, and an empty validation error serves as the
  // return value.
  template <class F>
  nr::RepositoryError expect_error(F&& f) {
    try {
      f();
    } catch (const nr::RepositoryError& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    return nr::RepositoryError::validation("");
  }
};

TEST_F(NoteSave, SaveKeepsIdAndIndexesLinksAndCjk) {
  auto first = nr::save_note(conn(), at("a.md"), "links [[b]] 中文");
  std::string created = text_of("SELECT created_at FROM notes");
  // The same path is saved again: the id and created_at must survive, and the index rows must be
  // replaced and not added to.
  auto again = nr::save_note(conn(), at("a.md"), "links [[b]] 中文");
  EXPECT_EQ(first.id, again.id);
  EXPECT_EQ(first.title, "a");
  EXPECT_EQ(first.file_path, at("a.md").native());
  EXPECT_EQ(text_of("SELECT created_at FROM notes"), created);
  // The two characters 中文 give two rows, not four, although the note was saved twice.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_cjk_chars"), 2);
  nr::save_note(conn(), at("b.md"), "b");
  // b.md has a row by now, so saving a.md again gives the link a note to point to.
  nr::save_note(conn(), at("a.md"), "links [[b]]");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM backlinks"), 1);
  EXPECT_EQ(read("a.md"), "links [[b]]");
  EXPECT_EQ(files().size(), 2u);  // no side files remain
}

TEST_F(NoteSave, FailedTransactionPutsTheOldFileBack) {
  save("a.md", "old [[x]]");
  // The failure stays armed for the rest of the test, so both saves with links below run into it.
  fail_on("INSERT", "backlinks");
  nr::save_note(conn(), at("b.md"), "target");  // no links: unaffected
  const auto mid_files = files();
  const auto mid_rows = rows();
  auto e = expect_error([&] { nr::save_note(conn(), at("a.md"), "new [[b]]"); });
  EXPECT_EQ(e.kind(), nr::ErrorKind::database);
  EXPECT_TRUE(e.message().starts_with("数据库操作失败: injected failure")) << e.message();
  EXPECT_EQ(files(), mid_files);
  EXPECT_EQ(rows(), mid_rows);
  EXPECT_EQ(read("a.md"), "old [[x]]");
  // c.md is new, so undoing the save means removing the file; there is no older text to put back.
  expect_error([&] { nr::save_note(conn(), at("c.md"), "[[b]]"); });
  EXPECT_FALSE(exists("c.md"));
}

TEST_F(NoteSave, StaleRowKeepsItsId) {
  add_note("stale-id", "x", "x", at("a.md").native());
  // The note links to itself, so the backlink must carry the id already stored for this path and
  // not a newly made one.
  EXPECT_EQ(nr::save_note(conn(), at("a.md"), "[[a]]").id, "stale-id");
  EXPECT_EQ(text_of("SELECT target_note_id FROM backlinks"), "stale-id");
}

TEST_F(NoteSave, ShortenedNameKeepsItsHeading) {
  // A name of 300 letters exceeds the usual limit of 255 bytes for a file name. The name is
  // shortened and marked with --nn-, and the full title survives as the heading in the file.
  const std::string title(300, 'T');
  auto saved = nr::create_note_file(conn(), root(), title, "body");
  const std::string name = fs::path(saved.file_path).filename().native();
  EXPECT_NE(name.find("--nn-"), std::string::npos);
  EXPECT_EQ(saved.title, title);
  EXPECT_EQ(read(name), "# " + title + "\n\nbody");
  // The edit drops the heading, yet the save puts it back, because the shortened name alone could
  // not give the full title.
  nr::save_note(conn(), at(name), "edited without heading");
  EXPECT_EQ(read(name), "# " + title + "\n\nedited without heading");
}

TEST_F(NoteSave, CreationNames) {
  // A space becomes an underscore, and no heading is added for that. The second note of the same
  // name gets (2) instead of replacing the first.
  EXPECT_EQ(fs::path(nr::create_note_file(conn(), at("w"), "My Note", "x").file_path).filename(), "My_Note.md");
  EXPECT_EQ(read("w/My_Note.md"), "x");
  EXPECT_EQ(fs::path(nr::create_note_file(conn(), at("w"), "My Note", "x").file_path).filename(), "My_Note (2).md");
  // Dots alone leave no usable name, so the file becomes Untitled.md and the heading keeps the
  // title as typed.
  auto dots = nr::create_note_file(conn(), at("w"), "...", "x");
  EXPECT_EQ(fs::path(dots.file_path).filename(), "Untitled.md");
  EXPECT_EQ(read("w/Untitled.md"), "# ...\n\nx");
  // Spaces and separators alone count as an empty name and are refused, unlike the dots above.
  auto e = expect_error([&] { nr::create_note_file(conn(), at("w"), " / \\ ", "x"); });
  EXPECT_EQ(e.message(), "笔记名称不能为空");
}

TEST_F(NoteSave, ImportStoresMetadataAndFingerprint) {
  auto saved = nr::save_imported_note(conn(), at("imp.md"), "# 会议纪要\n\n项目计划讨论内容", root(),
                                      "document_import", quillora::Json{{"source", "x.docx"}});
  auto meta = quillora::Json::parse(text_of("SELECT metadata FROM notes"));
  // The import's own data sits under the key passed to the call, next to the members the indexing
  // adds.
  EXPECT_EQ(meta["document_import"]["source"], "x.docx");
  EXPECT_EQ(meta["knowledge_index_version"], "1.8");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_index_state"), 1);
  EXPECT_FALSE(saved.id.empty());
  // A failure after the upsert undoes file, row and fingerprint.
  fail_on("INSERT", "note_index_state");
  // The fingerprint may be written by insert or by update, so both are made to fail.
  fail_on("UPDATE", "note_index_state");
  // With the old fingerprint gone before the snapshot, one left behind by the failed import would
  // show in rows().
  conn().sqlite().exec("DELETE FROM note_index_state");
  const auto f2 = files();
  const auto r2 = rows();
  auto e = expect_error([&] {
    nr::save_imported_note(conn(), at("imp.md"), "changed", root(), "document_import", quillora::Json(1));
  });
  EXPECT_EQ(e.kind(), nr::ErrorKind::database);
  EXPECT_EQ(files(), f2);
  EXPECT_EQ(rows(), r2);
}

// The row is written once with its metadata: what the stored object of the
// path's row was decides what is kept, as when each member was written over it.
TEST_F(NoteSave, ImportOverAStoredRowMergesItsMetadata) {
  // The topics read the path too, and the temporary folder's name may hold one.
  const std::string tags = quillora::Json(ix::knowledge_facts("imp", at("imp.md").string(), "# 标题").auto_tags).dump();
  // Members stand in sorted order, since the stored text is compared as a whole.
  const std::string fresh =
      R"({"ai_summary":"这篇笔记暂时还没有足够内容生成摘要。","auto_tags":)" + tags + R"(,"document_import":{"source":"y"},)"
      R"("headings":["标题"],"knowledge_index_version":"1.8","knowledge_indexed_at":"local"})";
  // Only a stored object is merged: its unknown member z is kept with sorted keys, while
  // ai_summary and document_import take the new values. SQL NULL, an array and a blob count as
  // nothing stored. To build the first expected text, the closing brace is cut off and z is
  // appended.
  const struct {
    const char* stored;
    std::string want;
  } cases[] = {
      {"'{\"z\":{\"b\":1,\"a\":2},\"ai_summary\":\"old\",\"document_import\":{\"source\":\"x\"}}'",
       fresh.substr(0, fresh.size() - 1) + R"(,"z":{"a":2,"b":1}})"},
      {"NULL", fresh},
      {"'[1]'", fresh},
      {"X'7B7A7D'", fresh},  // not text
  };
  for (const auto& c : cases) {
    save("imp.md", "old");
    // There is no WHERE clause, which works because imp.md is the only note in the table.
    conn().sqlite().exec(std::string("UPDATE notes SET metadata = ") + c.stored);
    // The row stays without its file, so what the import keeps can come only from the database.
    fs::remove(at("imp.md"));
    nr::save_imported_note(conn(), at("imp.md"), "# 标题", root(), "document_import", quillora::Json{{"source", "y"}});
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM notes"), 1) << c.stored;
    EXPECT_EQ(text_of("SELECT metadata FROM notes"), c.want) << c.stored;
    EXPECT_EQ(text_of("SELECT content FROM notes"), "# 标题") << c.stored;
  }
}

TEST_F(NoteSave, NameCheckAndSyncPaths) {
  save("Work/kept.md", "x");
  EXPECT_NO_THROW(nr::check_name_not_deleted(conn(), at("Work/kept.md"), root()));
  EXPECT_NO_THROW(nr::check_name_not_deleted(conn(), at("Work/new.md"), root()));
  // The logged path differs in letter case from the one checked below, and the name is still
  // blocked.
  conn().sqlite().exec("INSERT INTO deleted_log(rel_path,deleted_at,synced,last_hash) VALUES ('work/GONE.md',datetime('now'),0,'')");
  auto e = expect_error([&] { nr::check_name_not_deleted(conn(), at("Work/gone.md"), root()); });
  EXPECT_EQ(e.message(), "笔记已删除，已阻止旧编辑重新创建文件");
  EXPECT_EQ(e.kind(), nr::ErrorKind::conflict);

  EXPECT_EQ(nr::sync_rel_path(at("Sub/x.md"), root().native() + "/"), "Sub/x.md");
  // The note's path goes through the real folder and the root through a link to it; they must
  // still be seen as one place.
  fs::create_directory_symlink(root(), dir() / "link");
  EXPECT_EQ(nr::sync_rel_path(at("Sub/x.md"), dir() / "link"), "Sub/x.md");
  EXPECT_EQ(expect_error([&] { nr::sync_rel_path(at("x.md"), dir() / "other"); }).message(), "删除记录不属于当前笔记库");
}

TEST_F(NoteSave, StaleIndexRemoval) {
  auto id = save("gone.md", "x");
  // Adds a fingerprint, so that the removal has to clear two tables.
  quillora::db::queries::record_index_state(conn(), root(), at("gone.md"), "x");
  EXPECT_EQ(expect_error([&] { nr::remove_stale_index(conn(), at("gone.md"), root()); }).message(),
            "笔记文件仍然存在，不能按失效索引清理");
  fs::remove(at("gone.md"));
  // The fingerprint was recorded under the root without a slash at the end; the removal must find
  // it with one.
  nr::remove_stale_index(conn(), at("gone.md"), root().native() + "/");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM notes"), 0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_index_state"), 0);
}

}  // namespace
