#include "handover/folder_index.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>

#include "handover/cli_database.h"
#include "db/listings.h"
#include "handover/indexed_content.h"
#include "handover/markdown_walk.h"
#include "library/note_repository.h"
#include "support/cli_env.h"

namespace quillora::handover {
namespace {

namespace fs = std::filesystem;
using testing::CliEnv;
using testing::content_of;

TEST(FolderIndexTest, FolderPassSkipsInternalFoldersLinksAndOtherNames) {
  CliEnv env;
  env.write_note("top.md", "x");
  env.write_note("sub/deep.md", "x");
  env.write_note("Upper.MD", "x");
  env.write_note("readme.markdown", "x");
  for (const char* internal : {".trash/id1/gone.md", "assets/a-1/res.md", "_quillora_library/t.md",
                               "_quillora_sync_v3/s.md", "_quillora_sync_v4/s.md",
                               ".quillora-sync-backup/b.md", "sub/assets/r.md"}) {
    env.write_note(internal, "x");
  }
  fs::create_symlink(env.notes() / "top.md", env.notes() / "link.md");
  fs::path deep = env.notes();
  for (int i = 0; i < 16; ++i) deep /= "d";
  env.write_note(deep / "level17.md", "x");
  env.write_note(deep.parent_path() / "level16.md", "x");

  index_notes_folder(env.notes());
  index_notes_folder(env.root() / "missing");
  auto conn = open_cli_database();
  SQLite::Statement stmt(conn->sqlite(), "SELECT file_path FROM notes ORDER BY file_path");
  std::vector<std::string> indexed;
  while (stmt.executeStep()) indexed.push_back(fs::path(stmt.getColumn(0).getString()).filename());
  std::sort(indexed.begin(), indexed.end());
  EXPECT_EQ(indexed, (std::vector<std::string>{"deep.md", "level16.md", "top.md"}));
}

TEST(FolderIndexTest, FolderPassRereadsOnlyFilesWhoseFingerprintChanged) {
  CliEnv env;
  env.write_note("same.md", "old text");
  env.write_note("changed.md", "old text");
  index_notes_folder(env.notes());

  // Same size and restored time: the pass must not read the file again.
  struct stat before{};
  ASSERT_EQ(::stat((env.notes() / "same.md").c_str(), &before), 0);
  env.write_note("same.md", "new text");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (env.notes() / "same.md").c_str(), times, 0), 0);
  env.write_note("changed.md", "newer text");

  index_notes_folder(env.notes());
  EXPECT_EQ(content_of(env.notes() / "same.md"), "old text");
  EXPECT_EQ(content_of(env.notes() / "changed.md"), "newer text");
}

// A read run during the walk stands only when the pass then wrote nothing.
TEST(FolderIndexTest, FolderPassReadStandsOnlyWhenThePassWroteNothing) {
  CliEnv env;
  env.write_note("a.md", "one");
  std::int64_t rows = -1;
  const FolderPassRead count = [&](db::Connection& conn) {
    SQLite::Statement stmt(conn.sqlite(), "SELECT COUNT(*) FROM notes");
    stmt.executeStep();
    rows = stmt.getColumn(0).getInt64();
  };
  EXPECT_FALSE(index_notes_folder(env.notes(), count));  // the first pass indexes a.md
  EXPECT_EQ(rows, 0);
  EXPECT_TRUE(index_notes_folder(env.notes(), count));
  EXPECT_EQ(rows, 1);

  env.write_note("b.md", "two");
  EXPECT_FALSE(index_notes_folder(env.notes(), count));
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(content_of(env.notes() / "b.md"), "two");

  // A failing read leaves the pass to do its work.
  env.write_note("c.md", "three");
  const FolderPassRead failing = [](db::Connection&) { throw std::runtime_error("read failed"); };
  EXPECT_FALSE(index_notes_folder(env.notes(), failing));
  EXPECT_EQ(content_of(env.notes() / "c.md"), "three");
  EXPECT_FALSE(index_notes_folder(env.notes(), failing));
  EXPECT_FALSE(index_notes_folder(env.notes() / "missing", count));
}

TEST(FolderIndexTest, FolderPassTellsApartFilesWhoseNamesDifferInCaseOnly) {
  CliEnv env;
  env.write_note("Case.md", "one");
  env.write_note("case.md", "two");
  index_notes_folder(env.notes());
  EXPECT_EQ(content_of(env.notes() / "Case.md"), "one");
  EXPECT_EQ(content_of(env.notes() / "case.md"), "two");
  // Both rows share one key; only the file whose facts changed is read again.
  env.write_note("case.md", "three!");
  index_notes_folder(env.notes());
  EXPECT_EQ(content_of(env.notes() / "Case.md"), "one");
  EXPECT_EQ(content_of(env.notes() / "case.md"), "three!");
}

// A verb's close leaves a small log as it is (its commits are in it) and
// copies a large one into the database and cuts it.
TEST(FolderIndexTest, FolderPassDropsRowsOfGoneFilesWithOrWithoutAFingerprint) {
  CliEnv env;
  env.write_note("Kept.md", "kept");
  env.write_note("Printed.md", "printed");
  env.write_note("Case.md", "upper");
  env.write_note("case.md", "lower");
  index_notes_folder(env.notes());
  {
    // Rows no pass fingerprinted: a note saved without the notes root, and
    // one in another folder, whose file is gone too.
    auto conn = open_cli_database();
    env.write_note("Bare.md", "bare");
    note_repository::save_note(*conn, env.notes() / "Bare.md", "bare");
    const fs::path other = env.root() / "other";
    fs::create_directories(other);
    env.write_note(other / "Elsewhere.md", "elsewhere");
    note_repository::save_note(*conn, other / "Elsewhere.md", "elsewhere");
    fs::remove(other / "Elsewhere.md");
    // A trashed note whose original file is gone keeps its row.
    env.write_note("Binned.md", "binned");
    note_repository::save_note(*conn, env.notes() / "Binned.md", "binned");
    conn->execute_batch("UPDATE notes SET is_trashed = TRUE WHERE title = 'Binned'");
    fs::remove(env.notes() / "Binned.md");
  }
  fs::remove(env.notes() / "Printed.md");
  fs::remove(env.notes() / "Bare.md");
  fs::remove(env.notes() / "Case.md");  // its namesake in lower case stays
  EXPECT_EQ(count_folder_notes(*open_cli_database(), env.notes()).indexed_notes, 3);  // Kept, case, Elsewhere
  index_notes_folder(env.notes());
  for (const char* gone : {"Printed.md", "Bare.md", "Case.md"}) EXPECT_FALSE(content_of(env.notes() / gone)) << gone;
  EXPECT_EQ(content_of(env.notes() / "Kept.md"), "kept");
  EXPECT_EQ(content_of(env.notes() / "case.md"), "lower");
  EXPECT_EQ(content_of(env.root() / "other" / "Elsewhere.md"), "elsewhere");  // not this folder's to drop
  auto conn = open_cli_database();
  SQLite::Statement trashed(conn->sqlite(), "SELECT count(*) FROM notes WHERE title = 'Binned' AND is_trashed = TRUE");
  trashed.executeStep();
  EXPECT_EQ(trashed.getColumn(0).getInt(), 1);
  SQLite::Statement prints(conn->sqlite(), "SELECT group_concat(rel_path, ',') FROM (SELECT rel_path FROM note_index_state ORDER BY 1)");
  prints.executeStep();
  EXPECT_EQ(prints.getColumn(0).getString(), "Kept.md,case.md");
}

// What a folder pass leaves in the command line's database: the active
// notes' paths, titles and texts, the fingerprints, and what status counts.
struct FolderRows {
  std::vector<std::string> notes, prints;
  std::int64_t counted = 0;
  bool operator==(const FolderRows&) const = default;
};

FolderRows folder_rows(const fs::path& notes_dir) {
  FolderRows rows;
  auto conn = open_cli_database();
  SQLite::Statement notes(conn->sqlite(),
                          "SELECT file_path || '|' || title || '|' || content FROM notes WHERE is_trashed = FALSE ORDER BY 1");
  while (notes.executeStep()) rows.notes.push_back(notes.getColumn(0).getString());
  SQLite::Statement prints(conn->sqlite(),
                           "SELECT rel_path || '|' || file_size || '|' || modified_ns FROM note_index_state ORDER BY 1");
  while (prints.executeStep()) rows.prints.push_back(prints.getColumn(0).getString());
  rows.counted = count_folder_notes(*conn, notes_dir).indexed_notes;
  return rows;
}

// Files changed, removed, added and renamed outside the program in a folder
// large enough that its files meet the fingerprints on several threads: the
// pass leaves the rows a first index of the folder as it now stands writes.
// Every file changes, so that no file the meet passes over goes unnoticed.
TEST(FolderIndexTest, FolderPassAfterOutsideChangesLeavesTheRowsOfAFirstIndex) {
  CliEnv env;
  constexpr int kFiles = 2100;
  const auto name = [](int i) { return "f" + std::to_string(i / 100) + "/n" + std::to_string(i) + ".md"; };
  for (int i = 0; i < kFiles; ++i) env.write_note(name(i), "text " + std::to_string(i));
  index_notes_folder(env.notes());

  enum class Change { longer, same_size_later, removed, renamed, added };
  const auto apply = [&](Change change, const std::string& rel) {
    const fs::path path = env.notes() / rel;
    switch (change) {
      case Change::longer: env.write_note(rel, env.read(path) + " and more"); break;
      case Change::same_size_later: {
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        env.write_note(rel, "TEXT " + env.read(path).substr(5));
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        times[1].tv_sec += 5;
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        break;
      }
      case Change::removed: fs::remove(path); break;
      case Change::renamed: fs::rename(path, env.notes() / "f20/renamed.md"); break;
      case Change::added: env.write_note(rel, "new at " + rel); break;
    }
  };
  for (int i = 0; i < kFiles; ++i) apply(i % 2 == 0 ? Change::longer : Change::same_size_later, name(i));
  struct Case {
    Change change;
    std::string rel;
  };
  const Case cases[] = {
      {Change::removed, name(10)},        {Change::removed, name(2001)}, {Change::renamed, name(20)},
      {Change::added, "f3/new.md"},       {Change::added, "added/deep/x.md"},
      {Change::added, "f1/N100.md"},  // beside n100.md, in another case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    apply(c.change, c.rel);
  }
  index_notes_folder(env.notes());
  const FolderRows passed = folder_rows(env.notes());

  ASSERT_EQ(::setenv("QUILLORA_DATA_DIR", (env.root() / "fresh").c_str(), 1), 0);  // CliEnv puts it back
  index_notes_folder(env.notes());
  const FolderRows fresh = folder_rows(env.notes());
  EXPECT_EQ(fresh.notes.size(), kFiles + 1);
  EXPECT_EQ(passed, fresh);
}

}  // namespace
}  // namespace quillora::handover
