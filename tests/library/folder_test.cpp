/*
 * Tests folder operations on a notes library: checking names, creating, trashing, restoring and
 * moving. Each operation touches both the disk and the database, so the tests look at files, note
 * paths, tombstones in deleted_log and the queued sync_local_intents together. For the failure
 * cases they take a snapshot of files and rows, make one table refuse inserts or break a
 * precondition, and expect the snapshot to hold afterwards. A marker file, _quillora_folder.json,
 * represents a folder in the sync records, which is why it appears in the counts.
 */
#include <gtest/gtest.h>

#include "core/hash.h"
#include "library/folder_repository.h"
#include "library/note_repository.h"
#include "support/library_fixture.h"

namespace fr = quillora::folder_repository;
namespace nr = quillora::note_repository;
namespace fs = std::filesystem;

namespace {

class Folders : public quillora::testing::LibraryFixture {
 protected:
  // Returns the error text, or "no error" when f succeeds, so a call that wrongly succeeds shows
  // up as a plain mismatch. Exceptions of other types pass through and fail the test.
  std::string message_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const nr::RepositoryError& e) {
      return e.message();
    }
    return "no error";
  }
};

TEST_F(Folders, NameRules) {
  const std::string name_msg = "文件夹名称无效、过长或使用了系统保留名称";
  // Device names are refused in either case and with an extension, such as "Con.txt". "assets/B"
  // and ".trash/B" show that parent components are checked as well as the last one.
  const std::pair<std::string, std::string> refused[] = {
      {".hidden", name_msg}, {"assets", name_msg}, {"_quillora_x", name_msg}, {"Plan.", name_msg},
      {"Plan ", name_msg},   {"a:b", name_msg},    {"a|b", name_msg},        {"con", name_msg},
      {"Con.txt", name_msg}, {"LPT1", name_msg},   {"com9.md", name_msg},    {std::string(181, 'a'), name_msg},
      {"a\x01", name_msg},   {"assets/B", name_msg}, {".trash/B", name_msg}, {"A/../B", "文件夹路径无效"},
      {"_quillora-x", name_msg}, {"a.quillora-tmp", name_msg}, {"a.quillora-download", name_msg},
      {"", "不能修改笔记根目录"},
  };
  for (const auto& [rel, msg] : refused)
    EXPECT_EQ(message_of([&] { fr::validate_folder_name(root(), rel.empty() ? root() : at(rel)); }), msg) << rel;
  // Sixty characters of 3 bytes make 180 bytes, the same length as the longest ASCII name accepted
  // below; 181 is refused above.
  std::string cjk60;
  for (int i = 0; i < 60; ++i) cjk60 += "计";
  // These sit just outside the reserved names: "Assets" differs in case, COM0 and LPT10 are
  // outside the device numbers, and "con-notes" merely begins like one.
  for (const std::string& ok : std::vector<std::string>{"Assets", "COM0", "LPT10", "con-notes", "计划", std::string(180, 'a'), cjk60})
    EXPECT_NO_THROW(fr::validate_folder_name(root(), at(ok))) << ok;
  EXPECT_EQ(message_of([&] { fr::validate_folder_name(root(), dir() / "other/X"); }), "文件夹不属于当前笔记库");
  // Real paths are case-sensitive: another spelling of the root is another folder.
  fs::path upper = root().parent_path() / "NOTES" / "X";
  EXPECT_EQ(message_of([&] { fr::validate_folder_name(root(), upper); }), "文件夹不属于当前笔记库");
}

TEST_F(Folders, CreateWritesMarkersOutermostFirst) {
  fs::create_directories(at("A"));
  // An old tombstone for a marker that is about to exist again. Creating the folder must clear it,
  // or the log would still call the new file deleted.
  conn().sqlite().exec("INSERT INTO deleted_log(rel_path,last_hash,synced) VALUES ('A/B/_quillora_folder.json','x',1)");
  fr::create_directory(conn(), root(), at("A/B/C"));
  EXPECT_EQ(read("A/B/_quillora_folder.json"), R"({"version":1})");
  EXPECT_EQ(read("A/B/C/_quillora_folder.json"), R"({"version":1})");
  // A was there before the call, so it gets no marker; B and C are made by it and do.
  EXPECT_FALSE(exists("A/_quillora_folder.json"));
  EXPECT_EQ(text_of("SELECT group_concat(rel_path, ',') FROM (SELECT rel_path FROM sync_local_intents ORDER BY id)"),
            "A/B/_quillora_folder.json,A/B/C/_quillora_folder.json");
  EXPECT_EQ(text_of("SELECT DISTINCT content_hash FROM sync_local_intents"), quillora::hash::sha256_hex(R"({"version":1})"));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM deleted_log"), 0);
  EXPECT_EQ(message_of([&] { fr::create_directory(conn(), root(), at("A/B")); }), "文件夹已经存在");
}

TEST_F(Folders, FailedCreateLeavesNothing) {
  fail_on("INSERT", "sync_local_intents");
  // files() lists folders as well, so an empty X or X/Y left behind would break the comparison.
  const auto f = files();
  const auto r = rows();
  EXPECT_TRUE(message_of([&] { fr::create_directory(conn(), root(), at("X/Y")); }).starts_with("数据库操作失败: "));
  EXPECT_EQ(files(), f);
  EXPECT_EQ(rows(), r);
}

TEST_F(Folders, SyncChangeTombstones) {
  fr::record_sync_change(conn(), root(), at("W/a.md"), "h1", "delete");
  fr::record_sync_change(conn(), root(), at("W/a.md"), "h2", "delete");
  // The text is last_hash followed by synced: "h2" and 0. The second delete replaced the first
  // hash and is still to be synced.
  EXPECT_EQ(text_of("SELECT last_hash || synced FROM deleted_log WHERE rel_path='W/a.md'"), "h20");
  fr::record_sync_change(conn(), root(), at("W/a.md"), "h3", "restore");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM deleted_log"), 0);
  EXPECT_EQ(message_of([&] { fr::record_sync_change(conn(), root(), dir() / "x.md", "h", "delete"); }),
            "文件夹同步路径无效");
}

TEST_F(Folders, TrashAndRestoreAFolder) {
  write("Work/_quillora_folder.json", R"({"version":1})");
  auto a = save("Work/a.md", "a");
  auto b = save("Work/sub/b.md", "b");
  // A side file and an old trash entry inside the folder. They travel with it but are no synced
  // content, so they must not add to the counts of 3 below.
  write("Work/.x.md.quillora-tmp", "side");
  write("Work/.trash/e/old.md", "old");
  const std::string id = fr::trash_directory(conn(), root(), at("Work"));
  const std::string dest = ".trash/" + id + "/Work/";
  EXPECT_TRUE(exists(dest + "sub/b.md"));
  EXPECT_TRUE(exists(dest + ".x.md.quillora-tmp"));
  EXPECT_EQ(text_of("SELECT file_path FROM notes WHERE id='" + b + "'"), at(dest + "sub/b.md").native());
  // Two columns joined: the path "Work" and the kind "directory".
  EXPECT_EQ(text_of("SELECT sync_rel_path || kind FROM trash_entries"), "Workdirectory");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM deleted_log"), 3);  // a.md, sub/b.md, the marker
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sync_local_intents WHERE operation='delete'"), 3);
  EXPECT_FALSE(exists("Work"));

  nr::restore_trash_entry(conn(), id);
  EXPECT_EQ(read("Work/sub/b.md"), "b");
  // The note keeps its id through trash and restore; just file_path is rewritten each way.
  EXPECT_EQ(text_of("SELECT file_path FROM notes WHERE id='" + b + "'"), at("Work/sub/b.md").native());
  EXPECT_EQ(int_of("SELECT is_trashed FROM notes WHERE id='" + a + "'"), 0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM deleted_log"), 0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM restored_log"), 3);  // the folder's own path names a folder: skipped
  EXPECT_FALSE(exists(".trash/" + id));
}

TEST_F(Folders, TrashRefusalsAndRollback) {
  save("Work/a.md", "a");
  fs::create_symlink("/etc", at("Work/link"));
  const auto f = files();
  const auto r = rows();
  EXPECT_EQ(message_of([&] { fr::trash_directory(conn(), root(), at("Work")); }), "文件夹包含符号链接，已取消操作");
  EXPECT_EQ(message_of([&] { fr::move_directory(conn(), root(), at("Work"), at("W2")); }), "文件夹包含符号链接，已取消操作");
  EXPECT_EQ(message_of([&] { fr::trash_directory(conn(), root(), at("Nope")); }), "文件夹不存在");
  EXPECT_EQ(files(), f);
  fs::remove(at("Work/link"));
  // A new snapshot is needed because the first one contains the link. The rows in r still hold,
  // since the link was made on disk alone.
  const auto f2 = files();
  fail_on("INSERT", "trash_entries");
  EXPECT_TRUE(message_of([&] { fr::trash_directory(conn(), root(), at("Work")); }).starts_with("数据库操作失败: "));
  auto after = files();
  // The failed attempt may leave the .trash folder itself. Erasing this one key still lets
  // anything left below it fail the comparison.
  after.erase(".trash");
  EXPECT_EQ(after, f2);
  EXPECT_EQ(rows(), r);
}

TEST_F(Folders, MoveRewritesLinksAndRecordsBothSides) {
  auto x = save("A/x.md", "[o](../o.md)");
  auto o = save("o.md", "[x](A/x.md) [[x]]");
  fr::move_directory(conn(), root(), at("A"), at("X/Y/A2"));
  // The note goes from one folder deep to three, so its link needs three steps up. In o.md the
  // path link follows the move, while [[x]] names the note alone and stays.
  EXPECT_EQ(read("X/Y/A2/x.md"), "[o](../../../o.md)");
  EXPECT_EQ(read("o.md"), "[x](X/Y/A2/x.md) [[x]]");
  EXPECT_EQ(read("X/Y/A2/_quillora_folder.json"), R"({"version":1})");
  EXPECT_EQ(text_of("SELECT file_path FROM notes WHERE id='" + x + "'"), at("X/Y/A2/x.md").native());
  EXPECT_EQ(text_of("SELECT content FROM notes WHERE id='" + o + "'"), "[x](X/Y/A2/x.md) [[x]]");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sync_local_intents WHERE operation='delete' AND rel_path='A/x.md'"), 1);
  // The two are x.md and the marker of A2. The parents X and X/Y lie outside this pattern.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sync_local_intents WHERE operation='restore' AND rel_path LIKE 'X/Y/A2/%'"), 2);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM backlinks"), 1);
}

TEST_F(Folders, MoveRefusalsAndRollback) {
  save("A/x.md", "[o](../o.md)");
  save("o.md", "[x](A/x.md)");
  fs::create_directories(at("C"));
  const std::string msg = "文件夹已移动、目标已存在，或目标是自身的子文件夹";
  // In order: a target inside the folder itself, the folder's own path, and a folder that already
  // exists.
  for (const char* t : {"A/B", "A", "C"})
    EXPECT_EQ(message_of([&] { fr::move_directory(conn(), root(), at("A"), at(t)); }), msg) << t;
  const auto f = files();
  const auto r = rows();
  fail_on("INSERT", "deleted_log");
  EXPECT_TRUE(message_of([&] { fr::move_directory(conn(), root(), at("A"), at("A2")); }).starts_with("数据库操作失败: "));
  EXPECT_EQ(files(), f);
  EXPECT_EQ(rows(), r);
  // With the trigger still in place, the next move could fail for that reason and not for the lost
  // file.
  conn().sqlite().exec("DROP TRIGGER fail_INSERT_deleted_log");
  // A note row whose file is gone stops the move with an io error.
  save("lost.md", "x");
  fs::remove(at("lost.md"));
  const auto f2 = files();
  try {
    fr::move_directory(conn(), root(), at("A"), at("A2"));
    FAIL();
  } catch (const nr::RepositoryError& e) {
    EXPECT_EQ(e.kind(), nr::ErrorKind::io);
  }
  EXPECT_EQ(files(), f2);
}

}  // namespace
