/*
 * Sends notes to the trash and brings them back, checking files, rows and sync records on the way.
 * trash_note moves the note, its sidecar and the resources no other note uses into an entry folder
 * under .trash beside the note, and lists them in resources.json. restore_trash_entry takes the
 * entry's id and reverses this. Refused or failed calls must leave files and rows as they were,
 * which the tests check with snapshots. The last tests call the manifest and resource functions
 * directly.
 */
#include <gtest/gtest.h>

#include "core/hash.h"
#include "library/library_metadata.h"
#include "library/note_repository.h"
#include "library/trash_resources.h"
#include "support/library_fixture.h"

namespace nr = quillora::note_repository;
namespace tr = quillora::trash_resources;
namespace lm = quillora::library_metadata;
namespace fs = std::filesystem;
using quillora::hash::sha256_hex;

namespace {

class NoteTrash : public quillora::testing::LibraryFixture {
 protected:
  // Expects a single row in trash_entries; with two, the query would not say which id comes back.
  std::string only_entry() { return text_of("SELECT id FROM trash_entries"); }
  std::string own_rel(const std::string& note) { return tr::note_resource_dir(at(note))->rel; }
};

TEST_F(NoteTrash, TrashMovesNoteResourcesAndSidecarAndRecordsTombstones) {
  const std::string own = own_rel("Work/a.md");
  write("Work/" + own + "/img.png", "img");
  write("Work/assets/shared.png", "shared");
  write("Work/assets/only-a.png", "only");
  const std::string sidecar = lm::tags_sidecar_path(at("Work/a.md")).filename().native();
  write("Work/" + sidecar, R"({"version":1,"note_file":"a.md","tags":[]})");
  auto id = save("Work/a.md", "![](" + own + "/img.png) ![](assets/shared.png) ![](assets/only-a.png)");
  // b.md links to shared.png too, which is why that picture must stay when a.md is trashed.
  save("Work/b.md", "![](assets/shared.png)");
  // This made-up hash cannot match the file's real one, so the checks below can tell where each
  // record gets its hash: deleted_log takes it from sync_state, the intent from the file's
  // content.
  conn().sqlite().exec("INSERT INTO sync_state(rel_path,last_hash) VALUES ('Work/a.md','h-from-state')");

  nr::trash_note(conn(), at("Work/a.md"), root(), std::nullopt);
  const std::string entry = only_entry();
  // The entry lies in the note's own folder Work, not at the library root.
  const std::string e = "Work/.trash/" + entry + "/";
  EXPECT_TRUE(exists(e + "a.md"));
  EXPECT_FALSE(exists("Work/a.md"));
  EXPECT_TRUE(exists(e + own + "/img.png"));
  EXPECT_TRUE(exists(e + "assets/only-a.png"));
  EXPECT_TRUE(exists(e + sidecar));
  EXPECT_TRUE(exists("Work/assets/shared.png"));
  EXPECT_EQ(text_of("SELECT file_path FROM notes WHERE id='" + id + "'"), at(e + "a.md").native());
  EXPECT_EQ(int_of("SELECT is_trashed FROM notes WHERE id='" + id + "'"), 1);
  EXPECT_EQ(text_of("SELECT last_hash FROM deleted_log WHERE rel_path='Work/a.md'"), "h-from-state");
  EXPECT_EQ(text_of("SELECT content_hash FROM sync_local_intents WHERE rel_path='Work/a.md'"),
            sha256_hex(read(e + "a.md")));
  // The note and the three moves give four paths here; shared.png stays behind and adds none.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sync_local_intents WHERE operation='delete'"), 4);
  auto manifest = tr::parse_manifest(read(e + "resources.json"));
  // The order is fixed: the sidecar, then the private folder, then the single files. The note
  // itself is not among the moves, yet it comes first in sync_paths.
  EXPECT_EQ(manifest.moves, (std::vector<std::string>{sidecar, own, "assets/only-a.png"}));
  EXPECT_EQ(manifest.sync_paths.front(), "Work/a.md");
  EXPECT_EQ(manifest.sync_paths.size(), 4u);

  // The name check now refuses a late save.
  EXPECT_THROW(nr::check_name_not_deleted(conn(), at("Work/a.md"), root()), nr::RepositoryError);

  nr::restore_trash_entry(conn(), entry);
  EXPECT_TRUE(exists("Work/a.md"));
  EXPECT_TRUE(exists("Work/" + own + "/img.png"));
  EXPECT_TRUE(exists("Work/assets/only-a.png"));
  EXPECT_TRUE(exists("Work/" + sidecar));
  EXPECT_FALSE(exists("Work/.trash/" + entry));
  // With the tombstones gone, the name is no longer blocked for saving.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM deleted_log"), 0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM trash_entries"), 0);
  EXPECT_EQ(int_of("SELECT is_trashed FROM notes WHERE id='" + id + "'"), 0);
  EXPECT_EQ(text_of("SELECT file_path FROM notes WHERE id='" + id + "'"), at("Work/a.md").native());
  // The note's path is in the manifest and is the entry's own: two restore intents.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sync_local_intents WHERE operation='restore' AND rel_path='Work/a.md'"), 2);
  // One for each of the four paths, although the note's path has two restore intents.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM restored_log"), 4);
}

TEST_F(NoteTrash, WithoutRootAndWithSyncTarget) {
  save("a.md", "x");
  // Without a root there is no relative path to sync, so the entry stores null and no intents are
  // written.
  nr::trash_note(conn(), at("a.md"), std::nullopt, std::nullopt);
  EXPECT_EQ(text_of("SELECT COALESCE(sync_rel_path,'null') FROM trash_entries"), "null");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sync_local_intents"), 0);
  // The id has to be read here, before the second note is trashed and the table holds two entries.
  EXPECT_TRUE(tr::parse_manifest(read(".trash/" + only_entry() + "/resources.json")).sync_paths.empty());

  // An older intent that has nothing to do with the trashed note. The target may acknowledge just
  // the intent this deletion adds; marking the old one as well would hide a change it has not
  // seen.
  conn().sqlite().exec("INSERT INTO sync_local_intents(root,rel_path,operation,content_hash) VALUES ('r','old','write','h')");
  save("b.md", "y");
  nr::trash_note(conn(), at("b.md"), root(), std::string("target-1"));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sync_intent_ack WHERE target_id='target-1'"), 1);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sync_intent_ack a JOIN sync_local_intents i ON i.id=a.intent_id WHERE i.rel_path='old'"), 0);
}

TEST_F(NoteTrash, FailedTransactionPutsEverythingBack) {
  const std::string own = own_rel("a.md");
  write(own + "/img.png", "img");
  const std::string sidecar = lm::tags_sidecar_path(at("a.md")).filename().native();
  write(sidecar, "{}");
  save("a.md", "![](" + own + "/img.png)");
  const auto f = files();
  const auto r = rows();
  // The files must return to their places although the failure lies in the database.
  fail_on("INSERT", "trash_entries");
  EXPECT_THROW(nr::trash_note(conn(), at("a.md"), root(), std::nullopt), nr::RepositoryError);
  auto after = files();
  after.erase(".trash");  // the empty ".trash" folder above the entry may stay
  EXPECT_EQ(after, f);
  EXPECT_EQ(rows(), r);
}

TEST_F(NoteTrash, Refusals) {
  save("a.md", "x");
  // The row says trashed while the file is still in place, as if another operation had got there
  // first.
  conn().sqlite().exec("UPDATE notes SET is_trashed=TRUE");
  try {
    nr::trash_note(conn(), at("a.md"), root(), std::nullopt);
    FAIL();
  } catch (const nr::RepositoryError& e) {
    EXPECT_EQ(e.message(), "笔记已被其他操作移动或删除");
  }
  EXPECT_EQ(read("a.md"), "x");
  // A file without a row: it must be refused and stay where it is.
  write("nodb.md", "x");
  try {
    nr::trash_note(conn(), at("nodb.md"), root(), std::nullopt);
    FAIL();
  } catch (const nr::RepositoryError& e) {
    EXPECT_EQ(e.message(), "笔记索引不存在");
  }
  EXPECT_TRUE(exists("nodb.md"));
  // A resource folder with a link cancels the deletion; the sidecar is back.
  const std::string own = own_rel("c.md");
  write(own + "/a.png", "a");
  fs::create_symlink("/etc/hostname", at(own + "/link"));
  const std::string sidecar = lm::tags_sidecar_path(at("c.md")).filename().native();
  write(sidecar, "{}");
  save("c.md", "x");
  try {
    nr::trash_note(conn(), at("c.md"), root(), std::nullopt);
    FAIL();
  } catch (const nr::RepositoryError& e) {
    EXPECT_EQ(e.message(), "附件目录包含外部链接，已取消删除");
  }
  EXPECT_TRUE(exists(sidecar));
  EXPECT_TRUE(exists("c.md"));
}

TEST_F(NoteTrash, RestoreRefusals) {
  save("a.md", "x");
  nr::trash_note(conn(), at("a.md"), root(), std::nullopt);
  const std::string entry = only_entry();
  // A new file now occupies the note's old place; restoring must not overwrite it.
  write("a.md", "a new file");
  const auto f = files();
  const auto r = rows();
  try {
    nr::restore_trash_entry(conn(), entry);
    FAIL();
  } catch (const nr::RepositoryError& e) {
    EXPECT_EQ(e.message(), "原位置已经存在同名笔记");
  }
  EXPECT_EQ(files(), f);
  EXPECT_EQ(rows(), r);
  fs::remove(at("a.md"));
  fail_on("DELETE", "trash_entries");
  // Taken again because the blocking file is gone. The row snapshot r still holds, as no rows have
  // changed since.
  const auto f2 = files();
  EXPECT_THROW(nr::restore_trash_entry(conn(), entry), nr::RepositoryError);
  EXPECT_EQ(files(), f2);
  EXPECT_EQ(rows(), r);
  try {
    nr::restore_trash_entry(conn(), "missing");
    FAIL();
  } catch (const nr::RepositoryError& e) {
    EXPECT_EQ(e.message(), "回收记录不存在");
  }
}

TEST_F(NoteTrash, ManifestFormsAndEntryPaths) {
  // The first list is moves and the second sync_paths, written in that order with no spaces.
  EXPECT_EQ(tr::manifest_bytes({{"assets/x"}, {"a.md"}}), R"({"moves":["assets/x"],"sync_paths":["a.md"]})");
  // When reading, the members may come in either order, and unknown ones are ignored.
  EXPECT_EQ(tr::parse_manifest(R"({"sync_paths":[],"moves":["m"],"other":1})").moves, std::vector<std::string>{"m"});
  // A bare array is read by position: first the moves, then the sync paths.
  EXPECT_EQ(tr::parse_manifest(R"([["m"],["s"]])").sync_paths, std::vector<std::string>{"s"});
  EXPECT_THROW(tr::parse_manifest(R"({"moves":[]})"), nr::RepositoryError);
  // A repeated member is refused, just like the missing one above.
  EXPECT_THROW(tr::parse_manifest(R"({"moves":[],"moves":[],"sync_paths":[]})"), nr::RepositoryError);

  // A manifest text with ".." is refused at that text; earlier items go back.
  write(".trash/e1/assets/ok.png", "ok");
  // The first item is valid and the second is not, so the call has to put ok.png back into the
  // entry before it throws.
  write(".trash/e1/resources.json", R"({"moves":["assets/ok.png","assets/../x"],"sync_paths":[]})");
  try {
    tr::restore_resources(root(), at(".trash/e1"));
    FAIL();
  } catch (const nr::RepositoryError& e) {
    EXPECT_EQ(e.message(), "回收站附件路径无效");
  }
  EXPECT_TRUE(exists(".trash/e1/assets/ok.png"));
  EXPECT_FALSE(exists("assets/ok.png"));
  // Without a manifest, the restore goes by what lies in the entry folder, and there are no sync
  // paths to report.
  fs::remove(at(".trash/e1/resources.json"));
  auto restored = tr::restore_resources(root(), at(".trash/e1"));
  // The caller commits the guard once it accepts the moves; restore_resources leaves that step
  // open.
  restored.guard.commit();
  EXPECT_TRUE(exists("assets/ok.png"));
  EXPECT_TRUE(restored.sync_paths.empty());
}

TEST_F(NoteTrash, PrivateFolderRules) {
  // A private folder is the base name, a hyphen and exactly eight characters in either letter
  // case: 0123abCD passes, while 0123abc has seven and 0123abcde nine.
  EXPECT_TRUE(tr::is_private_folder_name("assets/n", "assets/n-0123abCD"));
  EXPECT_FALSE(tr::is_private_folder_name("assets/n", "assets/n-0123abc"));
  EXPECT_FALSE(tr::is_private_folder_name("assets/n", "assets/n-0123abcde"));
  EXPECT_FALSE(tr::is_private_folder_name("assets/n", "assets/m-0123abcd"));
  write("assets/a b.png", "x");
  // The link is decoded and loses its query and anchor, so a%20b.png?x=1#top leads to "a b.png".
  // The web address contains assets/ as well but must not count as a local file.
  auto refs = tr::referenced_resources(at("n.md"), "![](assets/a%20b.png?x=1#top) ![](http://x/assets/a.png)", root());
  ASSERT_FALSE(refs.empty());  // found by both scans
  // The same file may be listed twice, so the names are checked and not the count.
  for (const auto& r : refs) EXPECT_EQ(r.filename(), "a b.png");
}

}  // namespace
