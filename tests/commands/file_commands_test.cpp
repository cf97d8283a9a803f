/*
 * Exercises the note and folder commands end to end: each test sends a command name with JSON
 * arguments through `call`, then compares the reply with the files under the library folder and
 * the rows in the database. Files made with `write` bypass the index, while those made with
 * write_note are indexed, and several tests rest on that difference. Deleting moves files to
 * .trash under an entry id, which restore_note takes back. One test also shares the sync operation
 * guard with a second thread.
 */
#include "commands/file_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "support/file_commands_fixture.h"
#include "sync/local_operation.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::value_of;

struct FileCommandsTest : testing::FileCommandsFixture {
  // Gives the id of the live index row for a library-relative path, or an empty string if there is
  // none. The index stores absolute paths, and trashed rows are left out, so a deleted note reads
  // as absent.
  std::string note_id(const std::string& rel) {
    return text_of("SELECT id FROM notes WHERE file_path = '" + path_of(rel) + "' AND is_trashed = 0");
  }
};

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST_F(FileCommandsTest, WriteThenReadANote) {
  EXPECT_EQ(value_of(call("write_note", {{"filePath", path_of("sub/new.md")}, {"content", "# Hi\n"}})), nullptr);
  EXPECT_EQ(read("sub/new.md"), "# Hi\n");
  EXPECT_FALSE(note_id("sub/new.md").empty());
  EXPECT_EQ(value_of(call("read_note", {{"filePath", path_of("sub/new.md")}})), "# Hi\n");
  // Empty content is a valid save that truncates the note, not a missing argument.
  EXPECT_EQ(value_of(call("write_note", {{"filePath", path_of("sub/new.md")}, {"content", ""}})), nullptr);
  EXPECT_EQ(read("sub/new.md"), "");
  // The byte order mark is part of the text returned, so a read followed by a save does not change
  // the file's first bytes.
  write("bom.md", "\xEF\xBB\xBFx");
  EXPECT_EQ(value_of(call("read_note", {{"filePath", path_of("bom.md")}})), "\xEF\xBB\xBFx");
}

// With a base, a file that holds neither the base nor the new text was
// changed by someone else and stays as it is.
TEST_F(FileCommandsTest, WriteWithABaseNeverReplacesAnOutsideEdit) {
  // The second case is a save that already reached the disk: the file holds the new text, so a
  // repeat succeeds although the base no longer matches. The last case shows that an emptied file
  // counts as an outside edit, not as a free place to write.
  const struct {
    std::string disk, base, content;
    bool written;
  } cases[] = {
      {"old", "old", "new", true},
      {"new", "old", "new", true},
      {"outside", "old", "new", false},
      {"", "old", "new", false},
  };
  for (const auto& c : cases) {
    write("based.md", c.disk);
    const auto reply = call("write_note", {{"filePath", path_of("based.md")}, {"content", c.content},
                                           {"expectedContent", c.base}});
    if (c.written) {
      EXPECT_EQ(value_of(reply), nullptr) << c.disk;
      EXPECT_EQ(read("based.md"), c.content);
    } else {
      EXPECT_EQ(error_of(reply), "笔记已在别处修改，未覆盖磁盘上的内容") << c.disk;
      EXPECT_EQ(read("based.md"), c.disk);
    }
  }
  // With a base given, a vanished file is a read error and is not created anew. The same save
  // without a base would make the file.
  fs::remove(at("based.md"));
  EXPECT_TRUE(starts_with(error_of(call("write_note", {{"filePath", path_of("based.md")}, {"content", "new"},
                                                       {"expectedContent", "old"}})),
                          "读取文件失败: "));
  EXPECT_FALSE(fs::exists(at("based.md")));
}

TEST_F(FileCommandsTest, NotePathRefusals) {
  write("upper.MD", "x");
  write("long.markdown", "x");
  // These bytes cannot occur in UTF-8, so the path is accepted and the failure comes from reading
  // the text.
  write("bad.md", "\xFF\xFE");
  fs::create_directories(base / "outside");
  std::ofstream(base / "outside" / "secret.md") << "secret";
  fs::create_symlink(base / "outside" / "secret.md", at("link.md"));
  // Where a path leads is settled before whether it exists: a missing file outside the library
  // gets the same error as one that is there, while a missing file inside gets a resolve error.
  // The extension test is case-sensitive, so upper.MD is refused.
  struct Case {
    std::string path;
    std::string error_start;
  } cases[] = {
      {path_of("upper.MD"), "笔记操作只允许 Markdown 文件"},
      {path_of("long.markdown"), "笔记操作只允许 Markdown 文件"},
      {path_of("missing.md"), "无法解析路径 " + path_of("missing.md") + ": "},
      {(base / "outside" / "secret.md").string(), "文件路径超出当前笔记目录"},
      {path_of("link.md"), "文件路径超出当前笔记目录"},
      {path_of("../outside/secret.md"), "文件路径超出当前笔记目录"},
      {(base / "outside" / "no-such.md").string(), "文件路径超出当前笔记目录"},
      {path_of("../outside/no-such/x.md"), "文件路径超出当前笔记目录"},
      {path_of("bad.md"), "读取文件失败: "},
  };
  for (const auto& c : cases)
    EXPECT_PRED2(starts_with, error_of(call("read_note", {{"filePath", c.path}})), c.error_start) << c.path;
  EXPECT_EQ(error_of(call("write_note", {{"filePath", "rel.md"}, {"content", ""}})), "只允许绝对文件路径");
  // Writing refuses the ".." itself, even though a/../b.md would end up inside the library.
  EXPECT_EQ(error_of(call("write_note", {{"filePath", path_of("a/../b.md")}, {"content", ""}})), "路径不能包含上级目录");
  EXPECT_EQ(error_of(call("write_note", {{"filePath", path_of("link.md")}, {"content", "x"}})),
            "文件路径超出当前笔记目录");
  EXPECT_EQ(error_of(call("write_note", {{"filePath", path_of("n.txt")}, {"content", "x"}})),
            "笔记操作只允许 Markdown 文件");
  // A missing key is reported before the command does any work, under the camel-case name that
  // callers use.
  EXPECT_EQ(error_of(call("read_note")),
            "invalid args `filePath` for command `read_note`: command read_note missing required key filePath");
}

TEST_F(FileCommandsTest, SavesCannotBringBackATrashedNote) {
  call("write_note", {{"filePath", path_of("gone.md")}, {"content", "old"}});
  EXPECT_EQ(value_of(call("delete_note", {{"filePath", path_of("gone.md")}})), nullptr);
  EXPECT_FALSE(exists("gone.md"));
  // The path is free on disk at this point, so the refusal rests on the record of the deletion.
  // Without it, an editor still holding the old text would bring the note back with its next save.
  EXPECT_EQ(error_of(call("write_note", {{"filePath", path_of("gone.md")}, {"content", "stale"}})),
            "笔记已删除，已阻止旧编辑重新创建文件 [conflict]");
  // The editor's save, with its base, gets the same refusal, which stops its retries.
  EXPECT_EQ(error_of(call("write_note", {{"filePath", path_of("gone.md")}, {"content", "stale"},
                                         {"expectedContent", "old"}})),
            "笔记已删除，已阻止旧编辑重新创建文件 [conflict]");
  EXPECT_FALSE(exists("gone.md"));

  // One entry exists, so the query needs no filter.
  const std::string entry = text_of("SELECT id FROM trash_entries");
  EXPECT_EQ(value_of(call("restore_note", {{"entryId", entry}})), nullptr);
  EXPECT_EQ(read("gone.md"), "old");
  EXPECT_FALSE(note_id("gone.md").empty());
  // Restoring used up the entry; a second attempt finds no record and leaves the restored note
  // alone.
  EXPECT_EQ(error_of(call("restore_note", {{"entryId", entry}})), "回收记录不存在 [validation]");
}

TEST_F(FileCommandsTest, TaskSaveComparesTheTextItWasBasedOn) {
  write("t.md", "- [ ] a\n");
  // The comparison is byte for byte: a missing final newline or a CRLF ending already counts as a
  // change. Without expectedContent nothing is compared and the save goes through.
  struct Case {
    std::optional<std::string> expected;
    bool saves;
  } cases[] = {{"- [ ] a\n", true}, {"- [ ] a", false}, {"- [ ] a\r\n", false}, {std::nullopt, true}};
  for (const auto& c : cases) {
    // Written again for each case, since a save that went through has changed the file.
    write("t.md", "- [ ] a\n");
    Json args = {{"filePath", path_of("t.md")}, {"content", "- [x] a\n"}};
    // The key is left out, not set to null, when a case has no expected text.
    if (c.expected) args["expectedContent"] = *c.expected;
    const auto reply = call("write_task_note", args);
    if (c.saves) {
      EXPECT_EQ(value_of(reply), nullptr);
      EXPECT_EQ(read("t.md"), "- [x] a\n");
    } else {
      EXPECT_EQ(error_of(reply), "来源笔记已发生变化，已保留最新内容；请刷新任务后重试");
      EXPECT_EQ(read("t.md"), "- [ ] a\n");
    }
  }
  // An expected text of "" does not stand for a missing file: the read fails first and nothing is
  // created.
  EXPECT_PRED2(starts_with,
               error_of(call("write_task_note",
                             {{"filePath", path_of("none.md")}, {"content", "x"}, {"expectedContent", ""}})),
               "读取任务来源失败: ");
  EXPECT_FALSE(exists("none.md"));
}

TEST_F(FileCommandsTest, PortableNotePath) {
  // The last component is cleaned and its extension replaced, so a:b.txt becomes a_b.md. A name
  // with nothing usable, such as "..", becomes Untitled.md below the given path, and a trailing
  // slash is dropped.
  struct Case {
    std::string path, expected;
  } cases[] = {{"/x/a:b.txt", "/x/a_b.md"}, {"", "Untitled.md"}, {"/x/..", "/x/../Untitled.md"},
               {"/x/folder/", "/x/folder.md"}};
  for (const auto& c : cases) EXPECT_EQ(value_of(call("portable_note_path", {{"path", c.path}})), c.expected) << c.path;
}

TEST_F(FileCommandsTest, CreateNotesWithFreeNames) {
  const Json first = value_of(call("create_note", {{"dirPath", notes.string()}, {"title", "Plan"}}));
  EXPECT_EQ(first["file_path"], path_of("Plan.md"));
  EXPECT_EQ(first["is_pinned"], false);
  EXPECT_EQ(first["note_order"], 0);
  EXPECT_NE(first["created_at"].get<std::string>().find('T'), std::string::npos);
  // A taken name is not an error here: the second Plan gets the suffix (2).
  EXPECT_EQ(value_of(call("create_note", {{"dirPath", notes.string()}, {"title", "Plan"}}))["file_path"],
            path_of("Plan (2).md"));
  const Json spaced = value_of(call("create_note_with_content",
                                    {{"dirPath", notes.string()}, {"title", "a b"}, {"content", "body"}}));
  // The reply carries the cleaned title, not the one sent, and it matches the file name a_b.md.
  EXPECT_EQ(spaced["title"], "a_b");
  EXPECT_EQ(spaced["created_at"], spaced["updated_at"]);
  EXPECT_EQ(read("a_b.md"), "body");
  // Cleaning leaves nothing of this title, so it is refused as empty instead of falling back to a
  // default name.
  EXPECT_EQ(error_of(call("create_note", {{"dirPath", notes.string()}, {"title", " _*?"}})),
            "笔记名称不能为空 [validation]");
  EXPECT_EQ(error_of(call("create_note", {{"dirPath", path_of("Plan.md")}, {"title", "x"}})), "目标不是目录");
  // An empty folder path is an error for create_note and does not mean the library root, unlike
  // the blank dirPath that list_notes_fast accepts.
  EXPECT_PRED2(starts_with, error_of(call("create_note", {{"dirPath", ""}, {"title", "x"}})), "无法解析路径 ");
}

// A title is bounded: 500 characters (here of three bytes each) are taken,
// one more is refused before anything is written.
TEST_F(FileCommandsTest, TitlesAreBounded) {
  std::string longest;
  // 500 characters of three bytes make 1500 bytes, so a limit counted in bytes would refuse this
  // title. The reply must return it whole.
  for (int i = 0; i < 500; ++i) longest += "题";
  const Json made = value_of(call("create_note", {{"dirPath", notes.string()}, {"title", longest}}));
  EXPECT_EQ(made["title"], longest);
  // Counted after the accepted note was made, so the refused calls below must leave the number of
  // directory entries exactly as it is.
  const auto files_before = std::distance(fs::directory_iterator(notes), fs::directory_iterator());
  for (const char* command : {"create_note", "create_note_with_content"}) {
    // The two titles are one character over the limit and 10 MiB long.
    for (const std::string& title : {longest + "x", std::string(10 << 20, 'a')}) {
      EXPECT_EQ(error_of(call(command, {{"dirPath", notes.string()}, {"title", title}, {"content", "body"}})),
                "标题过长，最多 500 个字符 [validation]")
          << command << " " << title.size();
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(notes), fs::directory_iterator()), files_before);
}

TEST_F(FileCommandsTest, RenameNote) {
  call("write_note", {{"filePath", path_of("a.md")}, {"content", "text"}});
  const std::string id = note_id("a.md");
  // The given title is put in front of the text as a heading, and the reply is the new content.
  // The missing folder "d" is made on the way.
  EXPECT_EQ(value_of(call("rename_note", {{"oldPath", path_of("a.md")}, {"newPath", path_of("d/b.md")}, {"title", "B"}})),
            "# B\n\ntext");
  // The id must survive the move, or whatever refers to the note by id would lose it.
  EXPECT_EQ(note_id("d/b.md"), id);
  EXPECT_FALSE(exists("a.md"));

  // Written straight to disk, so the index does not know it. It serves first as an occupied target
  // and later as a note that cannot be renamed.
  write("other.md", "x");
  const std::string long_name = std::string(198, 'n') + ".md";  // 201 bytes
  struct Case {
    std::string target, error;
  } cases[] = {{path_of("other.md"), "目标位置已存在同名笔记 [conflict]"},
               {path_of("plain"), "笔记操作只允许 Markdown 文件"},
               {path_of(long_name), "文件名超过跨平台长度上限，请使用兼容文件名"},
               {(base / "x.md").string(), "文件路径超出当前笔记目录"}};
  // Each refusal must come before the file moves: d/b.md is the source in all four cases and still
  // has its text afterwards.
  for (const auto& c : cases)
    EXPECT_EQ(error_of(call("rename_note", {{"oldPath", path_of("d/b.md")}, {"newPath", c.target}})), c.error)
        << c.target;
  EXPECT_EQ(read("d/b.md"), "# B\n\ntext");

  // A note the index does not hold: a clear refusal, nothing moved, no folder made.
  EXPECT_EQ(error_of(call("rename_note", {{"oldPath", path_of("other.md")}, {"newPath", path_of("new/sub/o.md")}})),
            "笔记索引不存在 [validation]");
  EXPECT_EQ(read("other.md"), "x");
  EXPECT_FALSE(exists("new"));
}

TEST_F(FileCommandsTest, DeleteForgetsNotesWhoseFileIsGone) {
  call("write_note", {{"filePath", path_of("v.md")}, {"content", "x"}});
  // Removing the file behind the index's back leaves a row without a file; deleting the note must
  // then clear the row instead of failing on the missing file.
  fs::remove(at("v.md"));
  EXPECT_EQ(value_of(call("delete_note", {{"filePath", path_of("v.md")}})), nullptr);
  EXPECT_EQ(note_id("v.md"), "");
  // A folder can carry the .md ending too, so the extension alone does not make a path a note.
  fs::create_directories(at("dir.md"));
  EXPECT_EQ(error_of(call("delete_note", {{"filePath", path_of("dir.md")}})), "目标不是 Markdown 笔记文件");
}

TEST_F(FileCommandsTest, FramedCommandsRefuseALibrarySwitchedWhileTheyWaited) {
  namespace lo = sync::local_operation;
  call("write_note", {{"filePath", path_of("keep.md")}, {"content", "x"}});
  // Taken after the first save, so that the second save and the refused delete can be measured
  // against the same value.
  const auto saved_at = lo::generation().value();
  call("write_note", {{"filePath", path_of("keep.md")}, {"content", "y"}});
  EXPECT_EQ(lo::generation().value(), saved_at) << "a save never pre-empts a sync round";

  const fs::path other = base / "other";
  fs::create_directories(other);
  // Held in an optional so that the guard can be released in the middle of the test, once the root
  // has been switched.
  std::optional<lo::OperationLockHold> sync_step(std::in_place);  // a round step holds the guard
  // launch::async is needed: a deferred call would run at get(), after the switch, and would read
  // the new root instead of the old one.
  auto reply = std::async(std::launch::async, [&] { return call("delete_note", {{"filePath", path_of("keep.md")}}); });
  // The command reads its root at once, then waits for the guard.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The switch must come before the guard is released. The other way round, the delete could
  // finish under its old root before the change.
  policy->set_trusted_root(path_policy::canonicalize(other));
  sync_step.reset();
  EXPECT_EQ(error_of(reply.get()), lo::kLibrarySwitched);
  EXPECT_EQ(read("keep.md"), "y") << "nothing changed";
  // The count is read after the reply has arrived. It has gone up by one although the delete was
  // refused, so the request to yield comes before the check of the root.
  EXPECT_EQ(lo::generation().value(), saved_at + 1) << "the round was still asked to yield";
}

TEST_F(FileCommandsTest, BulkDeleteReportsEachPath) {
  call("write_note", {{"filePath", path_of("one.md")}, {"content", "1"}});
  call("write_note", {{"filePath", path_of("two.md")}, {"content", "2"}});
  const std::string outside = (base / "x.md").string();
  // The two bad paths stand between the good ones, which shows that a failure does not stop the
  // rest. Results keep the order of the input, and a failure is one string of path, colon and
  // reason.
  const Json result = value_of(call(
      "bulk_delete", {{"filePaths", {path_of("one.md"), outside, path_of("n.txt"), path_of("two.md")}}}));
  EXPECT_EQ(result["succeeded"], Json({path_of("one.md"), path_of("two.md")}));
  EXPECT_EQ(result["failed"], Json({outside + ": 文件路径超出当前笔记目录", path_of("n.txt") + ": 笔记操作只允许 Markdown 文件"}));
  EXPECT_FALSE(exists("one.md"));
  EXPECT_FALSE(exists("two.md"));
}

TEST_F(FileCommandsTest, FolderCommands) {
  EXPECT_EQ(value_of(call("create_directory", {{"dirPath", path_of("a/b/c")}})), nullptr);
  // Each level made on the way gets its own marker file, not just the last folder.
  for (const char* rel : {"a/_quillora_folder.json", "a/b/_quillora_folder.json", "a/b/c/_quillora_folder.json"})
    EXPECT_TRUE(exists(rel)) << rel;
  // An existing folder counts as success by default; `exclusive` turns the same request into a
  // conflict.
  EXPECT_EQ(value_of(call("create_directory", {{"dirPath", path_of("a")}})), nullptr);
  EXPECT_EQ(error_of(call("create_directory", {{"dirPath", path_of("a")}, {"exclusive", true}})),
            "文件夹已经存在 [conflict]");
  EXPECT_EQ(error_of(call("create_directory", {{"dirPath", notes.string()}, {"exclusive", true}})),
            "不能修改笔记根目录 [validation]");
  // One case for each kind of bad name: the attachment folder, a leading dot, a Windows device
  // name, which stays reserved with an extension, and a trailing dot, which Windows drops.
  for (const char* bad : {"assets", ".notes", "nul.txt", "x."})
    EXPECT_EQ(error_of(call("create_directory", {{"dirPath", path_of(bad)}})),
              "文件夹名称无效、过长或使用了系统保留名称 [validation]")
        << bad;

  call("write_note", {{"filePath", path_of("a/b/n.md")}, {"content", "n"}});
  // The missing parent "z" is made, and the index rows of the notes inside follow the folder to
  // its new path.
  EXPECT_EQ(value_of(call("rename_directory", {{"oldPath", path_of("a/b")}, {"newPath", path_of("z/b2")}})), nullptr);
  EXPECT_EQ(read("z/b2/n.md"), "n");
  EXPECT_FALSE(note_id("z/b2/n.md").empty());
  // The target lies inside the folder being moved, which would make the folder its own descendant.
  EXPECT_EQ(error_of(call("rename_directory", {{"oldPath", path_of("z")}, {"newPath", path_of("z/b2/in")}})),
            "文件夹已移动、目标已存在，或目标是自身的子文件夹 [conflict]");

  // The reply is the trash entry's id, which also names the folder under .trash; the deleted tree
  // keeps its relative path below it. The same restore_note that serves single notes takes the
  // folder back.
  const Json entry = value_of(call("delete_directory", {{"dirPath", path_of("z")}}));
  ASSERT_TRUE(entry.is_string());
  EXPECT_EQ(entry.get<std::string>().size(), 36u);
  EXPECT_TRUE(exists(".trash/" + entry.get<std::string>() + "/z/b2/n.md"));
  EXPECT_EQ(error_of(call("delete_directory", {{"dirPath", notes.string()}})), "不能修改笔记根目录 [validation]");
  EXPECT_EQ(value_of(call("restore_note", {{"entryId", entry}})), nullptr);
  EXPECT_EQ(read("z/b2/n.md"), "n");
}

TEST_F(FileCommandsTest, BulkMoveAndCopy) {
  call("write_note", {{"filePath", path_of("a.md")}, {"content", "A"}});
  call("write_note", {{"filePath", path_of("b.md")}, {"content", "B"}});
  call("write_note", {{"filePath", path_of("t/b.md")}, {"content", "old B"}});
  const std::string a_id = note_id("a.md");
  // b.md meets a taken name and becomes b (2).md. t/b.md is already in the target and succeeds
  // with its path unchanged, without a suffix. The missing file fails alone.
  const Json moved = value_of(call(
      "bulk_move", {{"filePaths", {path_of("a.md"), path_of("b.md"), path_of("t/b.md"), path_of("none.md")}},
                    {"targetDir", path_of("t")}}));
  EXPECT_EQ(moved["succeeded"], Json({path_of("t/a.md"), path_of("t/b (2).md"), path_of("t/b.md")}));
  ASSERT_EQ(moved["failed"].size(), 1u);
  EXPECT_PRED2(starts_with, moved["failed"][0].get<std::string>(), path_of("none.md") + ": 无法解析路径 ");
  EXPECT_EQ(note_id("t/a.md"), a_id);
  EXPECT_EQ(read("t/b (2).md"), "B");
  EXPECT_EQ(text_of("SELECT count(*) FROM deleted_log WHERE rel_path = 'a.md'"), "1")
      << "the old path is recorded as deleted";

  // Copying into the same folder differs from moving: the name is taken by the source itself, so
  // the copy gets a suffix, and it gets an id of its own.
  const Json copied = value_of(call("bulk_copy", {{"filePaths", {path_of("t/a.md")}}, {"targetDir", path_of("t")}}));
  EXPECT_EQ(copied["succeeded"], Json({path_of("t/a (2).md")}));
  EXPECT_NE(note_id("t/a (2).md"), a_id);
  // The target is checked even when there is nothing to move.
  EXPECT_EQ(error_of(call("bulk_move", {{"filePaths", Json::array()}, {"targetDir", (base / "x").string()}})),
            "文件路径超出当前笔记目录");

  // copy_note names its exact target, so a taken name is a conflict here, where bulk_copy picks a
  // free one.
  EXPECT_EQ(value_of(call("copy_note", {{"oldPath", path_of("t/a.md")}, {"newPath", path_of("c.md")}})), "A");
  EXPECT_EQ(error_of(call("copy_note", {{"oldPath", path_of("t/a.md")}, {"newPath", path_of("c.md")}})),
            "目标位置已存在同名笔记 [conflict]");
}

TEST_F(FileCommandsTest, Listings) {
  call("write_note", {{"filePath", path_of("indexed.md")}, {"content", "x"}});
  // These files are set up as exclusions: trash and asset contents, an upper-case extension, a
  // folder with nothing but trash in it (f), and one that also holds another file (g).
  write("disk.md", "y");
  write("f/.trash/e/old.md", "z");
  write("g/.trash/e/old.md", "z");
  write("g/keep.txt", "k");
  write("assets/hidden.md", "h");
  write("upper.MD", "u");
  // A blank folder path means the library root. The order of the result is not relied on, so the
  // paths are sorted before comparing.
  const Json fast = value_of(call("list_notes_fast", {{"dirPath", " "}}));
  std::vector<std::string> paths;
  for (const auto& item : fast) paths.push_back(item["file_path"]);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{path_of("disk.md"), path_of("indexed.md")}));
  // A file found on disk without an index row gets a made-up id starting with "disk-"; the indexed
  // note keeps its real one.
  for (const auto& item : fast)
    EXPECT_EQ(item["id"].get<std::string>().starts_with("disk-"), item["file_path"] == path_of("disk.md"));

  // This listing comes from the index, so disk.md is absent, and the fast listing before it has
  // not added it.
  const Json listed = value_of(call("list_notes", {{"dirPath", notes.string()}}));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["file_path"], path_of("indexed.md"));
  call("write_note", {{"filePath", path_of("second.md")}, {"content", "x"}});
  const Json both = value_of(call("list_notes", {{"dirPath", notes.string()}}));
  ASSERT_EQ(both.size(), 2u);
  // The limit cuts the same ordering short, a limit above the number of notes is harmless, and a
  // negative one is an error.
  EXPECT_EQ(value_of(call("list_notes", {{"dirPath", notes.string()}, {"limit", 1}})), Json::array({both[0]}));
  EXPECT_EQ(value_of(call("list_notes", {{"dirPath", notes.string()}, {"limit", 5}})), both);
  EXPECT_FALSE(error_of(call("list_notes", {{"dirPath", notes.string()}, {"limit", -1}})).empty());
  // f is left out because it holds nothing besides its trash, and assets is not shown as a folder.
  EXPECT_EQ(value_of(call("list_subdirs", {{"dirPath", notes.string()}})), Json({"g"}));
  EXPECT_EQ(error_of(call("list_subdirs", {{"dirPath", path_of("disk.md")}})), "目标不是目录");
}

}  // namespace
}  // namespace quillora::commands
