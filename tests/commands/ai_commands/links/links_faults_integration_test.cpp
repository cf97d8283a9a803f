// Link writes under abrupt ends and a full disk: a child process killed in
// the middle of an apply, and a notes folder on a small tmpfs.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "ai/links/apply.h"
#include "ai/links/link_section.h"
#include "ai/links/undo.h"
#include "db/note_rows.h"
#include "links_fixture.h"
#include "support/child_process.h"

namespace quillora::ai::links {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs link applies that cannot finish normally and checks that a note holds either its old text
// or its complete new one. The first test lets a child process apply a 60-note plan, polls the
// change table until 20 rows show, kills the child and undoes the batch by command; the second
// fills a small tmpfs so that both writes fail. Each poll opens its own read-only connection,
// which waits up to two seconds for a lock.
std::int64_t count_rows(const fs::path& db_path, const std::string& sql) {
  SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
  db.exec("PRAGMA busy_timeout=2000");
  SQLite::Statement stmt(db, sql);
  return stmt.executeStep() ? stmt.getColumn(0).getInt64() : 0;
}

TEST_F(LinksTest, KillMidApplyLeavesOldOrNewTextsWithRowsAndUndoTakesTheBatchBack) {
  // 2,000 notes indexed in one transaction; 60 sources with one target each.
  {
    std::lock_guard lock(db_->writer->mutex);
    auto& conn = *db_->writer->connection;
    conn.execute_batch("BEGIN");
    for (int i = 0; i < 2000; ++i) {
      const auto p = root_ / ("n" + std::to_string(1000 + i) + ".md");
      const std::string text = "note " + std::to_string(i) + " 内容";
      std::ofstream(p, std::ios::binary) << text;
      db::queries::upsert_note(conn, uuid::new_v4(), "n" + std::to_string(1000 + i), text, p.string());
    }
    conn.execute_batch("COMMIT");
  }
  std::vector<LinkSuggestion> plan;
  std::vector<std::string> ids;
  std::vector<std::pair<std::string, std::string>> sources;  // path, old text
  for (int i = 0; i < 60; ++i) {
    // Sources are n1000 to n1059 and targets n1100 to n1159. The ranges do not meet, so no target
    // is rewritten and the target hashes stay true for the whole apply.
    const std::string s = "n" + std::to_string(1000 + i), t = "n" + std::to_string(1100 + i);
    plan.push_back(suggestion((root_ / (s + ".md")).string(), s, (root_ / (t + ".md")).string(), t));
    ids.push_back(plan.back().id);
    sources.emplace_back(plan.back().source_path, read(plan.back().source_path));
  }
  const fs::path db_path = dir_.path() / "quillora.db";
  const fs::path root = root_;
  testing::ChildProcess child([&] {
    // A SQLite connection must not be carried into a child process, so the child opens its own.
    auto conn = db::open(db_path);
    path_policy::PathPolicy own(dir_.path() / "data");
    own.set_trusted_root(root);
    (void)apply_link_plan(root, plan, ids, own, *conn);
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Twenty of sixty rows aim the kill at the middle of the batch. The deadline ends the wait if
  // the rows never come.
  while (count_rows(db_path, "SELECT COUNT(*) FROM ai_link_changes") < 20 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  child.kill_now();

  std::size_t written = 0;
  for (const auto& [path, old] : sources) {
    const std::string now = read(path);
    const auto& s = *std::find_if(plan.begin(), plan.end(), [&](const auto& x) { return x.source_path == path; });
    const std::string next = append_link_section(old, {s});
    ASSERT_TRUE(now == old || now == next) << path;
    if (now == next) {
      ++written;
      // This goes one way: a new text must have its row, but a row whose note still holds the old
      // text passes too.
      EXPECT_EQ(count_rows(db_path, "SELECT COUNT(*) FROM ai_link_changes WHERE file_path='" + path + "'"), 1) << path;
    }
  }
  // Old texts alone would satisfy the loop, so at least one write must have landed for the test to
  // mean anything.
  EXPECT_GT(written, 0u);
  const std::string batch = text_of("SELECT batch_id FROM ai_link_changes LIMIT 1");
  const Json undone = ok("ai_undo_links", {{"undoId", batch}});
  EXPECT_TRUE(undone["failures"].empty()) << undone.dump();
  for (const auto& [path, old] : sources) EXPECT_EQ(read(path), old) << path;
}

TEST_F(LinksTest, FullDiskFailsThatNoteLeavesItUnchangedAndGoesOn) {
  const fs::path mount = dir_.path() / "small";
  fs::create_directories(mount);
  if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
  // Declared after the mount succeeded, so a skipped test unmounts nothing, while a failed ASSERT
  // still does.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mount};
  policy->set_trusted_root(fs::canonical(mount));
  auto save = [&](const std::string& name, const std::string& text) {
    std::lock_guard lock(db_->writer->mutex);
    note_repository::save_note(*db_->writer->connection, mount / name, text);
    return (mount / name).string();
  };
  const auto a = save("a.md", "A");
  const auto b = save("b.md", "B");
  const auto c = save("c.md", "C");
  const auto ac = suggestion(a, "a", c, "c");
  const auto bc = suggestion(b, "b", c, "c");
  {
    // Flushing each block makes the stream fail as soon as the disk is full, which ends the loop.
    std::ofstream filler(mount / ".filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) filler.flush();
  }
  LinkApplyResult result;
  {
    std::lock_guard lock(db_->writer->mutex);
    result = apply_link_plan(fs::canonical(mount), {ac, bc}, {ac.id, bc.id}, *policy, *db_->writer->connection);
  }
  ASSERT_EQ(result.failures.size(), 2u);
  for (const auto& f : result.failures) EXPECT_TRUE(f.reason.ends_with("[storage_full]")) << f.reason;
  EXPECT_EQ(read(a), "A");
  EXPECT_EQ(read(b), "B");
  // Both rows exist although neither note changed: the database lies outside the full mount.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM ai_link_changes WHERE state='pending'"), 2);
  EXPECT_FALSE(result.undo_id);
}

}  // namespace
}  // namespace quillora::ai::links
