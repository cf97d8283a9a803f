/*
 * Moves and copies notes in a real folder and database, and checks that the text, the resource
 * folder, the tags sidecar and the rows change together or not at all. Tests set up files with
 * write and save, call move_note or copy_note, then read both sides back. The failure tests take
 * snapshots with files() and rows() before the call and compare them afterwards. The library root
 * passed to move_note also decides whether sync records are written.
 */
#include <gtest/gtest.h>

#include "library/library_metadata.h"
#include "library/note_repository.h"
#include "library/trash_resources.h"
#include "support/library_fixture.h"

namespace nr = quillora::note_repository;
namespace tr = quillora::trash_resources;
namespace lm = quillora::library_metadata;
namespace fs = std::filesystem;

namespace {

class NoteMove : public quillora::testing::LibraryFixture {
 protected:
  // Gives the folder relative to the note's own folder, whether or not it exists yet. The result
  // is dereferenced unchecked, so pass only note paths that yield a resource folder.
  std::string own_rel(const std::string& note) { return tr::note_resource_dir(at(note))->rel; }
  // Returns the path relative to the root, in the form that read, write and exists take here.
  std::string sidecar_of(const std::string& note) {
    auto p = lm::tags_sidecar_path(at(note));
    return fs::relative(p, root()).generic_string();
  }
  // Catches RepositoryError alone; another exception type escapes and fails the test. A call that
  // succeeds yields "no error", so a missing refusal shows up as a text mismatch.
  std::string message_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const nr::RepositoryError& e) {
      return e.message();
    }
    return "no error";
  }
};

TEST_F(NoteMove, RenameCarriesResourcesSidecarAndRow) {
  const std::string src_own = own_rel("a.md");
  write(src_own + "/img.png", "img");
  write("elsewhere/assets/pic.png", "pic");
  write("assets/beside.png", "beside");
  write(sidecar_of("a.md"), R"({"version":1,"note_file":"a.md","tags":[],"origin":"edit"})");
  const std::string content = "![](" + src_own + "/img.png) ![](assets/beside.png)";
  auto id = save("a.md", content);

  std::string out = nr::move_note(conn(), at("a.md"), at("Sub/b.md"), root(), std::nullopt);
  const std::string dst_own = own_rel("Sub/b.md");
  // The private folder's name follows the note, so its link changes from src_own to dst_own. The
  // shared picture is adopted into the same new folder, and its link changes from assets/ to
  // dst_own.
  EXPECT_EQ(out, "![](" + dst_own + "/img.png) ![](" + dst_own + "/beside.png)");
  EXPECT_EQ(read("Sub/b.md"), out);
  EXPECT_EQ(read("Sub/" + dst_own + "/img.png"), "img");
  EXPECT_EQ(read("Sub/" + dst_own + "/beside.png"), "beside");
  EXPECT_TRUE(exists("assets/beside.png"));   // adoption copies
  EXPECT_FALSE(exists(src_own));
  // Only note_file changes to the new name; the other members, origin among them, are carried
  // over.
  EXPECT_EQ(read(sidecar_of("Sub/b.md")), R"({"version":1,"note_file":"b.md","tags":[],"origin":"edit"})");
  EXPECT_FALSE(exists(sidecar_of("a.md")));
  EXPECT_EQ(text_of("SELECT file_path FROM notes WHERE id='" + id + "'"), at("Sub/b.md").native());
  EXPECT_EQ(text_of("SELECT title FROM notes"), "b");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM deleted_log"), 2);  // the note and its old sidecar
  // The highest id is the last intent written, so these two checks also fix the order: the new
  // sidecar's restore comes last.
  EXPECT_EQ(text_of("SELECT operation FROM sync_local_intents ORDER BY id DESC LIMIT 1"), "restore");
  EXPECT_EQ(text_of("SELECT rel_path FROM sync_local_intents ORDER BY id DESC LIMIT 1"), sidecar_of("Sub/b.md"));
}

TEST_F(NoteMove, PlainRenameDoesNotRewriteAndTitleAddsHeading) {
  save("a.md", "plain");
  write("assets/x/left-alone", "");
  auto before = fs::last_write_time(at("a.md"));
  nr::move_note(conn(), at("a.md"), at("b.md"), std::nullopt, std::nullopt);
  // An unchanged write time shows that the file was renamed and not written again.
  EXPECT_EQ(fs::last_write_time(at("b.md")), before);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sync_local_intents"), 0);  // no root: no bookkeeping
  // The given title differs from the file name c, and it goes in front of the text as a heading
  // with a blank line after it.
  EXPECT_EQ(nr::move_note(conn(), at("b.md"), at("c.md"), root(), std::string("Big Title")), "# Big Title\n\nplain");
}

TEST_F(NoteMove, RefusalsChangeNothing) {
  save("a.md", "x");
  save("b.md", "y");
  write(sidecar_of("a.md"), R"({"version":1,"note_file":"a.md","tags":[]})");
  write(sidecar_of("x/c.md"), "{}");
  // The snapshots are taken after the setup, so the refusals below are measured against this
  // state.
  const auto f = files();
  const auto r = rows();
  EXPECT_EQ(message_of([&] { nr::move_note(conn(), at("a.md"), at("b.md"), root(), std::nullopt); }),
            "目标位置已存在同名笔记");
  // Moving a note onto itself is refused like any other taken target.
  EXPECT_EQ(message_of([&] { nr::move_note(conn(), at("a.md"), at("a.md"), root(), std::nullopt); }),
            "目标位置已存在同名笔记");
  // There is no x/c.md, just its sidecar; that alone blocks the move, as its tags would otherwise
  // meet those of a.md.
  EXPECT_EQ(message_of([&] { nr::move_note(conn(), at("a.md"), at("x/c.md"), root(), std::nullopt); }),
            "目标位置已有笔记标签数据");
  // These two bytes are not valid UTF-8, so the move stops while reading the note.
  write("bad.md", std::string("\xff\xfe", 2));
  EXPECT_TRUE(message_of([&] { nr::move_note(conn(), at("bad.md"), at("ok.md"), root(), std::nullopt); })
                  .starts_with("读取待移动笔记失败: "));
  // The bad file came after the snapshot and must go before the comparison.
  fs::remove(at("bad.md"));
  EXPECT_EQ(files(), f);
  EXPECT_EQ(rows(), r);
  // Made with write and not save, so the file has no row in the index.
  write("norow.md", "z");
  EXPECT_EQ(message_of([&] { nr::move_note(conn(), at("norow.md"), at("new/moved.md"), root(), std::nullopt); }),
            "笔记索引不存在");
  EXPECT_TRUE(exists("norow.md"));
  EXPECT_FALSE(exists("new")) << "no folder is made for a refused move";
}

TEST_F(NoteMove, FailedTransactionPutsEverythingBack) {
  const std::string src_own = own_rel("a.md");
  write(src_own + "/img.png", "img");
  write("assets/beside.png", "beside");
  write(sidecar_of("a.md"), R"({"version":1,"note_file":"a.md","tags":[]})");
  save("a.md", "![](" + src_own + "/img.png) ![](assets/beside.png)");
  const auto f = files();
  const auto r = rows();
  // Sub already exists when this insert fails, so the undo has to cover disk changes as well as
  // rows.
  fail_on("INSERT", "deleted_log");
  EXPECT_EQ(message_of([&] { nr::move_note(conn(), at("a.md"), at("Sub/b.md"), root(), std::nullopt); }),
            "数据库操作失败: injected failure");
  auto after = files();
  after.erase("Sub");  // folders created for the target stay
  EXPECT_EQ(after, f);
  EXPECT_EQ(rows(), r);
}

TEST_F(NoteMove, CopyMakesAnIndependentNote) {
  const std::string src_own = own_rel("a.md");
  write(src_own + "/sub/img.png", "img");
  write("assets/beside.png", "beside");
  write(sidecar_of("a.md"), R"({"version":1,"note_file":"a.md","tags":["t"]})");
  const std::string content = "![](" + src_own + "/sub/img.png) ![](assets/beside.png)";
  auto id = save("a.md", content);
  std::string out = nr::copy_note(conn(), at("a.md"), at("copy.md"));
  const std::string dst_own = own_rel("copy.md");
  // The path below the private folder, sub/img.png, is kept; the shared picture lands directly in
  // the copy's folder.
  EXPECT_EQ(out, "![](" + dst_own + "/sub/img.png) ![](" + dst_own + "/beside.png)");
  EXPECT_EQ(read("a.md"), content);
  EXPECT_EQ(read(dst_own + "/sub/img.png"), "img");
  EXPECT_EQ(read(sidecar_of("copy.md")), R"({"version":1,"note_file":"copy.md","tags":["t"]})");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM notes"), 2);
  EXPECT_NE(text_of("SELECT id FROM notes WHERE file_path='" + at("copy.md").native() + "'"), id);
  // The tag t travels in the copied sidecar; copying adds no tag rows to the database.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM note_tags"), 0);
}

TEST_F(NoteMove, FailedCopyLeavesNothing) {
  const std::string src_own = own_rel("a.md");
  write(src_own + "/img.png", "img");
  write(sidecar_of("a.md"), R"({"version":1,"note_file":"a.md","tags":[]})");
  save("a.md", "![](" + src_own + "/img.png)");
  const auto f = files();
  const auto r = rows();
  // The copy goes into the root folder, which exists already, so files() must match exactly with
  // no leftover folder to excuse.
  fail_on("INSERT", "notes");
  EXPECT_THROW(nr::copy_note(conn(), at("a.md"), at("copy.md")), nr::RepositoryError);
  auto after = files();
  EXPECT_EQ(after, f);
  EXPECT_EQ(rows(), r);
  // Added after the comparisons, since the link would change the file list. The copy must refuse
  // it and leave no resource folder for copy2.md.
  fs::create_symlink("/etc", at(src_own + "/link"));
  EXPECT_EQ(message_of([&] { nr::copy_note(conn(), at("a.md"), at("copy2.md")); }),
            "Symbolic links are not supported in note resource directories");
  EXPECT_FALSE(exists(own_rel("copy2.md")));
}

}  // namespace
