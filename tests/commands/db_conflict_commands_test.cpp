/*
 * Exercises the commands that list, settle and restore sync conflicts. Conflict rows go straight
 * into the table by SQL, the commands then run against them, and the outcome is checked in the
 * reply, in the row and on disk. The first fixture ties target t1 to the notes root, so that a
 * conflict can be matched to its own library. The second builds on it with rows that already carry
 * a resolution, which is the state a restore needs.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "commands/db_commands.h"
#include "core/uuid.h"
#include "library/sync_intents.h"
#include "sync/conflicts.h"
#include "support/db_commands_fixture.h"
#include "support/shell_fixture.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;

// SetUp stores the key of the real root for t1. Resolving a t1 conflict compares the given notes
// folder with that key, so without this row neither the wrong-library refusal nor the final
// success could be reached.
struct ConflictCommandsTest : testing::DbCommandsFixture {
  void SetUp() override {
    exec("INSERT INTO sync_targets(id,backend,remote_identity,root) VALUES ('t1','webdav','r','" +
         library::sync_root_key(root()) + "')");
  }
  // A null pointer is stored as SQL NULL and stands for a side that was deleted, which differs
  // from an empty string. Values are pasted into the statement unescaped, so the arguments must
  // not contain an apostrophe.
  std::int64_t conflict(const std::string& target, const std::string& path, const char* local, const char* remote) {
    auto q = [](const char* v) { return v ? "'" + std::string(v) + "'" : std::string("NULL"); };
    exec("INSERT INTO sync_conflicts(target_id,file_path,local_content,remote_content,local_hash) VALUES ('" + target +
         "','" + path + "'," + q(local) + "," + q(remote) + "," + (local ? "'h'" : "NULL") + ")");
    // The highest id is the row just inserted, as long as ids ascend and nothing else inserts in
    // between.
    return int_of("SELECT MAX(id) FROM sync_conflicts");
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(ConflictCommandsTest, ListAndResolveRoundTrip) {
  // An empty target id is what the filter value "legacy" selects. The t1 row below has no remote
  // text, so its remote side counts as a deletion.
  const auto legacy = conflict("", "Work/plan.md", "mine", "theirs");
  const auto ledger = conflict("t1", "/Work//plan.md", "mine2", nullptr);
  EXPECT_EQ(ok("list_sync_conflicts").size(), 2u);
  const Json only_legacy = ok("list_sync_conflicts", {{"targetId", "legacy"}});
  ASSERT_EQ(only_legacy.size(), 1u);
  // A legacy row reports its local side as null, meaning unknown, even though local text is
  // stored. The t1 row gets a definite true or false.
  EXPECT_EQ(only_legacy[0]["local_present"], nullptr);
  const Json of_target = ok("list_sync_conflicts", {{"targetId", "t1"}});
  ASSERT_EQ(of_target.size(), 1u);
  EXPECT_EQ(of_target[0]["local_present"], true);
  EXPECT_EQ(of_target[0]["remote_present"], false);
  EXPECT_EQ(of_target[0]["remote_versions"], 0);
  // An empty target id is neither "no filter" nor "legacy": it matches no row.
  EXPECT_EQ(ok("list_sync_conflicts", {{"targetId", ""}}), Json::array());

  const Json done = ok("resolve_sync_conflict", {{"conflictId", legacy}, {"resolution", "keep_remote"}});
  // keep_remote discards the local text, so the backup must hold "mine". The conflict id is part
  // of the path, which keeps backups of two conflicts over the same note apart.
  const fs::path backup = app.data_dir / "sync-conflict-backups" / std::to_string(legacy) / "Work" / "plan.md";
  EXPECT_EQ(done, Json({{"file_path", "Work/plan.md"}, {"resolution", "keep_remote"}, {"backup_path", backup.string()}}));
  EXPECT_EQ(slurp(backup), "mine");
  // A settled conflict cannot be settled again, and the row keeps its first answer.
  EXPECT_EQ(err("resolve_sync_conflict", {{"conflictId", legacy}, {"resolution", "keep_local"}}), "这个冲突已经处理过了");
  EXPECT_EQ(text_of("SELECT resolution FROM sync_conflicts WHERE id=" + std::to_string(legacy)), "keep_remote");

  struct Case {
    Json args;
    std::string error;
  };
  // The first two cases share the missing id 999 and differ only in the resolution word, which
  // shows that the word is checked, case-sensitively, before the row is looked up. The other three
  // give no folder, a folder that does not exist, and an existing folder that is not the root of
  // t1. None of them may settle the ledger row, because the successful call below still needs it
  // pending.
  const Case refusals[] = {
      {{{"conflictId", 999}, {"resolution", "KEEP_LOCAL"}}, "不支持的冲突解决方式"},
      {{{"conflictId", 999}, {"resolution", "keep_local"}}, "找不到对应的同步冲突"},
      {{{"conflictId", ledger}, {"resolution", "keep_local"}}, "请选择冲突原属的笔记库"},
      {{{"conflictId", ledger}, {"resolution", "keep_local"}, {"notesDir", (root() / "nope").string()}}, "笔记库不可用"},
      {{{"conflictId", ledger}, {"resolution", "keep_local"}, {"notesDir", dir().path().string()}},
       "冲突属于另一笔记库，请切回原笔记库处理"},
  };
  for (const auto& c : refusals) EXPECT_EQ(err("resolve_sync_conflict", c.args), c.error) << c.args.dump();

  // The trailing slash must not make the root look like another library. The stored path
  // "/Work//plan.md" is accepted too, since its extra separators are dropped.
  const Json kept = ok("resolve_sync_conflict",
                       {{"conflictId", ledger}, {"resolution", "keep_local"}, {"notesDir", root().string() + "/"}});
  EXPECT_EQ(kept["backup_path"], nullptr) << "the remote side was a deletion: nothing to back up";
  EXPECT_EQ(ok("list_sync_conflicts"), Json::array());
}

TEST_F(ConflictCommandsTest, UnsafeStoredPathsAreRefusedAndLeftPending) {
  // The paths cover a parent step, a dot step, a drive prefix and a colon inside a name. Each gets
  // its own row, so the check for "pending" cannot be satisfied by an earlier one.
  for (const char* path : {"../plan.md", "./plan.md", "C:/plan.md", "a:b.md"}) {
    const auto id = conflict("", path, "mine", "theirs");
    EXPECT_EQ(err("resolve_sync_conflict", {{"conflictId", id}, {"resolution", "keep_local"}}),
              "冲突文件路径不安全，已取消操作") << path;
    EXPECT_EQ(text_of("SELECT resolution FROM sync_conflicts WHERE id=" + std::to_string(id)), "pending");
  }
  // Once the separators are dropped nothing is left of "//", so it is reported as empty rather
  // than unsafe.
  const auto empty = conflict("", "//", "mine", "theirs");
  EXPECT_EQ(err("resolve_sync_conflict", {{"conflictId", empty}, {"resolution", "keep_local"}}), "冲突文件路径为空");
  // A backslash separates components just like a slash, and leading or doubled separators vanish.
  EXPECT_EQ(sync::conflicts::conflict_relative_path("\\Work//plan.md"), fs::path("Work") / "plan.md");
}

// A settled conflict whose discarded side is restored into the notes folder.
struct RestoreConflictTest : ConflictCommandsTest {
  // The resolution is written by SQL and not through the resolve command, so no backup file is
  // made and the restored text has to come from the row itself.
  std::int64_t settled(const std::string& path, const char* local, const char* remote, const std::string& resolution) {
    const auto id = conflict("", path, local, remote);
    exec("UPDATE sync_conflicts SET resolution='" + resolution + "', resolved_at=datetime('now') WHERE id=" +
         std::to_string(id));
    return id;
  }
  Json restore(std::int64_t id) {
    return ok("restore_discarded_sync_conflict", {{"conflictId", id}, {"notesDir", root().string()}});
  }
};

TEST_F(RestoreConflictTest, BringsTheDiscardedSideBackAsANewLabelledNote) {
  // keep_local discards the remote side, so "theirs" is what comes back, under the label for an
  // old cloud version.
  const auto id = settled("Work/plan.md", "mine", "theirs", "keep_local");
  const Json first = restore(id);
  const fs::path first_path = first["file_path"].get<std::string>();
  EXPECT_EQ(first_path.parent_path(), root() / "Work");
  std::smatch m;
  // The match results point into this string, so it must be a named variable that outlives them;
  // the stamp is read from m further down.
  const std::string first_name = first_path.filename().string();
  ASSERT_TRUE(std::regex_match(first_name, m, std::regex(R"(plan \(云端旧版本-(\d{8}-\d{6})\)\.md)"))) << first_name;
  EXPECT_EQ(first["title"], first_path.stem().string());
  EXPECT_EQ(slurp(first_path), "theirs");
  // The restored note needs a row as well as a file, and the row must carry a well-formed UUID.
  const auto new_id = text_of("SELECT id FROM notes WHERE title='" + first["title"].get<std::string>() + "'");
  EXPECT_TRUE(uuid::parse(new_id).has_value()) << new_id;

  // A second restore never reuses the name: the counter follows the stamp
  // within the same second.
  const std::string stamp = m[1];
  const fs::path second = restore(id)["file_path"].get<std::string>();
  EXPECT_NE(second, first_path);
  // The suffix is checked only if both restores fell within one second. Otherwise the second name
  // has a later stamp and differs without a counter.
  if (second.filename().string().find(stamp) != std::string::npos) {
    EXPECT_EQ(second.filename().string(), "plan (云端旧版本-" + stamp + "-2).md");
  }
  // Restoring does not use up the conflict: two calls made two notes, and the resolution is
  // unchanged.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM notes"), 2);
  EXPECT_EQ(text_of("SELECT resolution FROM sync_conflicts WHERE id=" + std::to_string(id)), "keep_local");

  // The local side, into a folder that is gone, and a name without extension.
  const auto local = settled("Gone/Deep/todo", "this computer", "cloud", "keep_remote");
  const fs::path restored = restore(local)["file_path"].get<std::string>();
  EXPECT_EQ(restored.parent_path(), root() / "Gone" / "Deep");
  EXPECT_TRUE(std::regex_match(restored.filename().string(), std::regex(R"(todo \(这台电脑旧版本-\d{8}-\d{6}\)\.md)")))
      << restored;
  EXPECT_EQ(slurp(restored), "this computer");
}

TEST_F(RestoreConflictTest, RefusesWhatCannotBeRestored) {
  const auto outside = dir().path() / "outside";
  fs::create_directories(outside);
  const auto pending = conflict("", "a.md", "mine", "theirs");
  // keep_local discards the remote side, which is NULL here, so there is no text to bring back.
  const auto deletion = settled("b.md", "mine", nullptr, "keep_local");
  const auto unsafe = settled("../c.md", "mine", "theirs", "keep_local");
  // This resolution value is not one that restore accepts, so the row is refused with the same
  // message as a pending one.
  const auto applied = settled("d.md", "mine", "theirs", "applied_keep_local");
  // The path of this conflict lies under the root as text, but the link leads out of it. "Sub"
  // does not exist behind the link, so the refusal has to hold even when the end of the path is
  // missing.
  fs::create_directory_symlink(outside, root() / "Linked");
  const auto linked = settled("Linked/Sub/e.md", "mine", "theirs", "keep_local");
  struct Case {
    std::int64_t id;
    fs::path notes_dir;
    std::string error;
  };
  const Case cases[] = {
      {999, outside, "文件路径超出当前笔记目录"},  // checked before the row is read
      {999, root(), "找不到对应的同步冲突"},
      {pending, root(), "请先完成冲突选择，再恢复被舍弃版本"},
      {applied, root(), "请先完成冲突选择，再恢复被舍弃版本"},
      {deletion, root(), "这个版本不是可恢复的文本文件"},
      {unsafe, root(), "冲突文件路径不安全，已取消操作"},
      {linked, root(), "文件路径超出当前笔记目录"},
  };
  // Taken once, after all rows and the link are in place, so the comparison after the loop covers
  // every refusal together.
  const auto before = files();
  for (const auto& c : cases)
    EXPECT_EQ(err("restore_discarded_sync_conflict", {{"conflictId", c.id}, {"notesDir", c.notes_dir.string()}}),
              c.error)
        << c.id;
  EXPECT_EQ(files(), before) << "nothing was written into the notes folder";
  EXPECT_TRUE(fs::is_empty(outside)) << "nothing was written through the link";
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM notes"), 0);
  // An id sent as text is not converted; the error names the argument.
  EXPECT_TRUE(err("restore_discarded_sync_conflict", {{"conflictId", "1"}, {"notesDir", root().string()}})
                  .find("conflictId") != std::string::npos);
}

}  // namespace
}  // namespace quillora::commands
