/*
 * Checks that tag commands keep the database rows and the portable files in the notes folder in
 * step. Tags have a file each, named after their uid, and tagged notes have a sidecar that refers
 * to those uids. The tests change tags, assignments or the files themselves, then compare rows,
 * files and replies. Refused commands are compared with snapshots, and the generation counter
 * shows which commands count as local changes.
 */
#include <gtest/gtest.h>

#include "access/path_policy.h"
#include "commands/db_commands.h"
#include "db/database.h"
#include "library/library_metadata.h"
#include "support/db_commands_fixture.h"
#include "support/shell_fixture.h"
#include "sync/local_operation.h"

namespace quillora::commands {
namespace {

using testing::error_of;
using testing::value_of;

// The folder "sub" is created before the note that is saved into it. The three members hold note
// ids; t is the note that tests move to the trash.
struct TagCommandsTest : testing::DbCommandsFixture {
  std::string a, b, t;
  void SetUp() override {
    std::filesystem::create_directories(at("sub"));
    a = save("a.md", "# A\n");
    b = save("sub/b.md", "# B\n");
    t = save("t.md", "# T\n");
  }
  std::int64_t create(const std::string& name, const std::string& color = "#112233") {
    return ok("create_tag", {{"name", name}, {"color", color}})["id"].get<std::int64_t>();
  }
  // The inner query sorts first so that the joined text has a fixed order, for example "1,2". A
  // note without tags is expected as an empty string.
  std::string tags_of(const std::string& id) {
    return text_of("SELECT group_concat(tag_id) FROM (SELECT tag_id FROM note_tags WHERE note_id='" + id +
                   "' ORDER BY tag_id)");
  }
  // read takes paths relative to the root, so the absolute sidecar path is converted first.
  std::string sidecar_of(const std::string& rel) {
    return read(std::filesystem::relative(library_metadata::tags_sidecar_path(at(rel)), root()).string());
  }
};

TEST_F(TagCommandsTest, CatalogueChangesKeepRowsAndTagFilesTogether) {
  // The name is cleaned before it is stored: the hash and the spaces around each part go, and only
  // two levels stay, so "2024" is dropped.
  const Json work = ok("create_tag", {{"name", "  #工作/ 项目 /2024"}, {"color", "#aabbcc"}});
  EXPECT_EQ(work["name"], "工作/项目");
  const auto id = work["id"].get<std::int64_t>();
  EXPECT_EQ(ok("create_tag", {{"name", "工作/项目"}, {"color", "#000000"}})["color"], "#aabbcc")
      << "an existing name returns the stored tag";
  const auto uid = text_of("SELECT uid FROM portable_tag_ids WHERE tag_id=" + std::to_string(id));
  // The file is named by uid, so the rename below rewrites this same file instead of leaving one
  // under the old name.
  const auto tag_file = std::string("_quillora_library/tags/") + uid + ".json";
  EXPECT_NE(read(tag_file).find("\"deleted\":false"), std::string::npos);

  EXPECT_EQ(value_of(call("update_tag", {{"tagId", id}, {"name", "Work"}, {"color", "#aabbcc"}})), nullptr);
  EXPECT_NE(read(tag_file).find("\"Work\""), std::string::npos);
  const auto other = create("other");

  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // "#" is empty once the hash is dropped, the short colour form "#123" is not accepted, and
  // "work" clashes with "Work" because case is ignored. The code in brackets at the end gives the
  // kind of error.
  const Case refusals[] = {
      {"create_tag", {{"name", ""}, {"color", "#112233"}}, "标签名称不能为空且最多 100 字；颜色须为十六进制颜色 [validation]"},
      {"create_tag", {{"name", "#"}, {"color", "#112233"}}, "标签名称不能为空且最多 100 字；颜色须为十六进制颜色 [validation]"},
      {"create_tag", {{"name", "x"}, {"color", "#123"}}, "标签名称不能为空且最多 100 字；颜色须为十六进制颜色 [validation]"},
      {"update_tag", {{"tagId", other}, {"name", "work"}, {"color", "#112233"}}, "已存在同名标签 [conflict]"},
      {"update_tag", {{"tagId", 999}, {"name", "n"}, {"color", "#112233"}}, "数据库操作失败: 记录不存在 [database]"},
      {"delete_tag", {{"tagId", 999}}, "数据库操作失败: 记录不存在 [database]"},
  };
  for (const auto& c : refusals) {
    // Snapshots are taken anew for each case, so a refusal that left something behind is blamed on
    // the right command.
    const auto before = rows();
    const auto before_files = files();
    EXPECT_EQ(err(c.command, c.args), c.error) << c.command << c.args.dump();
    EXPECT_EQ(rows(), before) << c.args.dump();
    EXPECT_EQ(files(), before_files) << c.args.dump();
  }
  // 3.0 is a whole number but a JSON float, and the bridge refuses it as an id.
  EXPECT_NE(err("delete_tag", {{"tagId", 3.0}}).find("invalid args `tagId`"), std::string::npos);

  ok("add_note_tag", {{"noteId", a}, {"tagId", id}});
  EXPECT_EQ(value_of(call("delete_tag", {{"tagId", id}})), nullptr);
  EXPECT_EQ(tags_of(a), "");
  // Deleting a tag keeps its uid row with no tag id, and its file stays with a deleted mark. The
  // COALESCE makes that NULL visible as text.
  EXPECT_EQ(text_of("SELECT COALESCE(tag_id,'null') FROM portable_tag_ids WHERE uid='" + uid + "'"), "null");
  EXPECT_NE(read(tag_file).find("\"deleted\":true"), std::string::npos);
}

TEST_F(TagCommandsTest, NoteAssignmentIsAllOrNothing) {
  const auto x = create("x");
  const auto y = create("y");
  // x is given twice and stored once.
  EXPECT_EQ(value_of(call("set_note_tags", {{"noteId", a}, {"tagIds", {x, y, x}}})), nullptr);
  EXPECT_EQ(tags_of(a), std::to_string(x) + "," + std::to_string(y));
  const auto sidecar = sidecar_of("a.md");
  EXPECT_NE(sidecar.find("\"origin\":\"edit\""), std::string::npos);

  // A bad id after a good one: rows and files as they were.
  const auto z = create("z");
  // Taken after z was created, since creating a tag changes both rows and files.
  const auto before_rows = rows();
  const auto before_files = files();
  // z alone would be valid, but the unknown 999 must undo it as well.
  EXPECT_EQ(err("set_note_tags", {{"noteId", a}, {"tagIds", {z, 999}}}),
            "数据库操作失败: 记录不存在 [database]");
  EXPECT_EQ(rows(), before_rows);
  EXPECT_EQ(files(), before_files);
  // The limit of 1024 counts the ids as sent, before duplicates are merged: 1025 copies of x are
  // refused. The accepted call below replaces the old set, so only x is left and y is gone.
  EXPECT_EQ(err("set_note_tags", {{"noteId", a}, {"tagIds", std::vector<std::int64_t>(1025, x)}}),
            "选择的标签过多 [validation]");
  EXPECT_EQ(value_of(call("set_note_tags", {{"noteId", a}, {"tagIds", std::vector<std::int64_t>(1024, x)}})), nullptr);

  // Removing a tag the note does not have, even one that does not exist, is not an error.
  EXPECT_EQ(value_of(call("remove_note_tag", {{"noteId", a}, {"tagId", 999}})), nullptr);
  EXPECT_EQ(value_of(call("remove_note_tag", {{"noteId", a}, {"tagId", x}})), nullptr);
  EXPECT_EQ(tags_of(a), "");
  // The sidecar stays with an empty list after the last tag is removed.
  EXPECT_NE(sidecar_of("a.md").find("\"tags\":[]"), std::string::npos);

  trash_note(t);
  // A trashed note is answered like an unknown one, for adding and removing alike.
  for (const char* command : {"add_note_tag", "remove_note_tag"})
    EXPECT_EQ(err(command, {{"noteId", t}, {"tagId", x}}), "数据库操作失败: 记录不存在 [database]") << command;
  EXPECT_EQ(err("add_note_tag", {{"noteId", "nope"}, {"tagId", x}}), "数据库操作失败: 记录不存在 [database]");
}

TEST_F(TagCommandsTest, MergeMovesNotesAndSkipsSidecarsOfTrashedNotes) {
  const auto src = create("src");
  const auto dst = create("dst");
  ok("add_note_tag", {{"noteId", a}, {"tagId", src}});
  ok("add_note_tag", {{"noteId", b}, {"tagId", dst}});
  ok("add_note_tag", {{"noteId", t}, {"tagId", src}});
  trash_note(t);
  // The unknown target must leave the source tag intact, as the next merge still uses it.
  EXPECT_EQ(err("merge_tags", {{"sourceTagId", src}, {"targetTagId", 999}}),
            "数据库操作失败: 记录不存在 [database]");
  EXPECT_EQ(value_of(call("merge_tags", {{"sourceTagId", src}, {"targetTagId", dst}})), nullptr);
  EXPECT_EQ(tags_of(a), std::to_string(dst));
  EXPECT_EQ(tags_of(t), std::to_string(dst)) << "the trashed note keeps its assignment, moved";
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM tags WHERE id=" + std::to_string(src)), 0);
  const auto dst_uid = text_of("SELECT uid FROM portable_tag_ids WHERE tag_id=" + std::to_string(dst));
  // The sidecar names the target by uid, not by its row id.
  EXPECT_NE(sidecar_of("a.md").find(dst_uid), std::string::npos);
  // Merging a tag into itself succeeds.
  EXPECT_EQ(value_of(call("merge_tags", {{"sourceTagId", dst}, {"targetTagId", dst}})), nullptr);
}

TEST_F(TagCommandsTest, BulkAddTagWritesSidecarsAndReportsEachPath) {
  const auto x = create("x");
  write("stray.md", "no row");
  write("n.txt", "x");
  const std::string pa = at("a.md").string();
  // pa is listed twice and reported twice, yet gives one assignment. The bad paths do not stop the
  // good ones: stray.md has a file but no row, and n.txt fails for its extension.
  const Json result = ok("bulk_add_tag", {{"filePaths", {pa, pa, at("stray.md").string(), at("n.txt").string()}},
                                          {"tagId", x}});
  EXPECT_EQ(result["succeeded"], Json::array({pa, pa}));
  ASSERT_EQ(result["failed"].size(), 2u);
  EXPECT_EQ(result["failed"][0], at("stray.md").string() + ": 笔记不存在");
  EXPECT_EQ(result["failed"][1], at("n.txt").string() + ": 笔记操作只允许 Markdown 文件");
  EXPECT_EQ(tags_of(a), std::to_string(x));
  const auto uid = text_of("SELECT uid FROM portable_tag_ids WHERE tag_id=" + std::to_string(x));
  EXPECT_NE(sidecar_of("a.md").find(uid), std::string::npos) << "the assignment is portable";

  // An unknown tag shows up as a failure for the path, inside a reply that itself succeeds.
  const Json bad = ok("bulk_add_tag", {{"filePaths", {at("sub/b.md").string()}}, {"tagId", 999}});
  EXPECT_EQ(bad["failed"][0], at("sub/b.md").string() + ": 数据库操作失败: FOREIGN KEY constraint failed");
  EXPECT_EQ(ok("bulk_add_tag", {{"filePaths", Json::array()}, {"tagId", x}}),
            Json::parse(R"({"succeeded":[],"failed":[]})"));
  const auto rows_before = rows();
  EXPECT_NE(err("bulk_add_tag", {{"filePaths", {at("sub/b.md").string()}}, {"tagId", std::to_string(x)}}).find("tagId"),
            std::string::npos)
      << "a tag id given as text is refused by the bridge";
  EXPECT_EQ(rows(), rows_before);
}

TEST_F(TagCommandsTest, ReconcileReadsTagFilesBackWithoutAdvancing) {
  const auto x = create("x");
  const auto uid = text_of("SELECT uid FROM portable_tag_ids WHERE tag_id=" + std::to_string(x));
  // Read after creating the tag, because that command advances the counter itself.
  const auto before = sync::local_operation::generation().value();
  // The reply says whether anything changed: false while files and rows agree, true after the file
  // is rewritten below.
  EXPECT_EQ(ok("reconcile_library_metadata", {{"dirPath", root().string()}}), false);
  // Written directly, as if the change had arrived from elsewhere. The row is matched by uid, so
  // it takes the new name and keeps its id.
  write("_quillora_library/tags/" + uid + ".json",
        library_metadata::write_tag_file_bytes({1, uid, "renamed", "#445566", false}));
  EXPECT_EQ(ok("reconcile_library_metadata", {{"dirPath", root().string()}}), true);
  EXPECT_EQ(text_of("SELECT name FROM tags WHERE id=" + std::to_string(x)), "renamed");
  EXPECT_EQ(sync::local_operation::generation().value(), before);
  // A folder inside the root does not count as the current library.
  EXPECT_EQ(err("reconcile_library_metadata", {{"dirPath", at("sub").string()}}), "笔记库已切换，请重新核对标签");
}

TEST_F(TagCommandsTest, GuardAdvancesAndRefusesASwitchedLibrary) {
  const auto before = sync::local_operation::generation().value();
  create("g");
  // One successful change moves the counter by exactly one.
  EXPECT_EQ(sync::local_operation::generation().value(), before + 1);
  app.policy.load()->set_trusted_root(std::nullopt);
  EXPECT_EQ(err("create_tag", {{"name", "h"}, {"color", "#112233"}}), "尚未配置可信笔记目录");
}

}  // namespace
}  // namespace quillora::commands
