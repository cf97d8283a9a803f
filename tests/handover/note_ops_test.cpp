/*
 * Covers the note operations from text forms, file names and single notes up to passes over a
 * whole folder, and how the database behind them is opened and closed. Most tests write files
 * under a CliEnv, run an operation and then query the database to see whether rows and files
 * agree. A folder pass builds on the rows and fingerprints left by the one before, so the order of
 * file changes and index_notes_folder calls inside a test is part of what it checks.
 */
#include "handover/note_ops.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>

#include "db/fingerprints.h"
#include "db/listings.h"
#include "library/note_repository.h"
#include "support/cli_env.h"
#include "support/durable_trace.h"
#include "support/private_mounts.h"

namespace quillora::handover {
namespace {

namespace fs = std::filesystem;
using testing::CliEnv;

// Opens the database for the one query and matches the path as a string, so it must be spelled as
// the row stores it. A missing or trashed row gives nullopt, which keeps it apart from a note
// whose text is empty.
std::optional<std::string> content_of(const fs::path& path) {
  auto conn = open_cli_database();
  SQLite::Statement stmt(conn->sqlite(), "SELECT content FROM notes WHERE file_path = ?1 AND is_trashed = FALSE");
  stmt.bind(1, path.string());
  if (!stmt.executeStep()) return std::nullopt;
  return stmt.getColumn(0).getString();
}

TEST(NoteOpsTest, NewNoteAndAppendedTextForms) {
  EXPECT_EQ(new_note_text("T", "  hi  ", {"x", "y"}), "# T\n\ntags: [x, y]\n\nhi\n");
  // A body of blanks only is dropped, leaving the heading and its blank line.
  EXPECT_EQ(new_note_text("T", " \n ", {}), "# T\n\n");
  EXPECT_EQ(new_note_text("", "", {"a"}), "# \n\ntags: [a]\n\n");
  EXPECT_EQ(appended_text("abc", " t "), "abc\n\nt\n");
  EXPECT_EQ(appended_text("abc\n", "t"), "abc\n\nt\n");
  // Empty text has no line to end, so just one newline comes before the addition.
  EXPECT_EQ(appended_text("", "t"), "\nt\n");
  EXPECT_EQ(appended_text("x\n", "   "), "x\n\n\n");
  // The nine characters between a and b turn into one underscore each; they are not merged.
  EXPECT_EQ(sanitize_file_stem("a\"*/:<>?\\|b"), "a_________b");
}

TEST(NoteOpsTest, CreatedNotesTakeFreeNamesAndNeverReplaceFiles) {
  CliEnv env;
  struct Case {
    std::string title;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"   ", "Untitled.md"}, {"???", "___.md"},   {"Plan.md", "Plan.md"},
      {"Note", "Note.md"},    {"Note", "Note (2).md"}, {"Note", "Note (3).md"},
      {"a:b", "a_b.md"},
  };
  for (const auto& c : cases) {
    fs::path created = create_cli_note(env.notes(), c.title, "body", {});
    EXPECT_EQ(created, env.notes() / c.file) << c.title;
    // The title goes into the heading uncleaned, even where the file name had to change: "a:b" is
    // written to a_b.md under "# a:b".
    EXPECT_EQ(env.read(created), "# " + c.title + "\n\nbody\n");
  }
  // A folder in the way counts as taken too.
  fs::create_directories(env.notes() / "Dir.md");
  EXPECT_EQ(create_cli_note(env.notes(), "Dir", "", {}), env.notes() / "Dir (2).md");
}

TEST(NoteOpsTest, IndexingKeepsTheIdAndRefusesTextThatIsNotUtf8) {
  CliEnv env;
  env.write_note("a.md", "# A\n[[b]]\n");
  NoteRef first = index_cli_note(env.notes() / "a.md");
  EXPECT_EQ(first.title, "a");
  // Indexing the same path again must keep the row's id, so that whatever refers to the note by id
  // still finds it.
  EXPECT_EQ(index_cli_note(env.notes() / "a.md").id, first.id);
  env.write_note("bad.md", "\xff\xfe");
  EXPECT_THROW(index_cli_note(env.notes() / "bad.md"), Error);
  // The refused file must leave no row behind, not even an empty one.
  EXPECT_FALSE(content_of(env.notes() / "bad.md"));
}

TEST(NoteOpsTest, FolderPassSkipsInternalFoldersLinksAndOtherNames) {
  CliEnv env;
  env.write_note("top.md", "x");
  env.write_note("sub/deep.md", "x");
  // The extension is matched exactly: neither .MD nor .markdown counts as a note.
  env.write_note("Upper.MD", "x");
  env.write_note("readme.markdown", "x");
  // The last path shows that an assets folder is skipped below a subfolder too, not only at the
  // top.
  for (const char* internal : {".trash/id1/gone.md", "assets/a-1/res.md", "_quillora_library/t.md",
                               "_quillora_sync_v3/s.md", "_quillora_sync_v4/s.md",
                               ".quillora-sync-backup/b.md", "sub/assets/r.md"}) {
    env.write_note(internal, "x");
  }
  // If links were followed, top.md would be indexed a second time as link.md.
  fs::create_symlink(env.notes() / "top.md", env.notes() / "link.md");
  fs::path deep = env.notes();
  // Sixteen nested folders put level17.md on the seventeenth level, one too deep. Its sibling in
  // the parent folder has fifteen folders above it, sits on level sixteen and is still indexed.
  for (int i = 0; i < 16; ++i) deep /= "d";
  env.write_note(deep / "level17.md", "x");
  env.write_note(deep.parent_path() / "level16.md", "x");

  index_notes_folder(env.notes());
  // A folder that does not exist must neither throw nor drop the rows just written for the other
  // one.
  index_notes_folder(env.root() / "missing");
  auto conn = open_cli_database();
  SQLite::Statement stmt(conn->sqlite(), "SELECT file_path FROM notes ORDER BY file_path");
  std::vector<std::string> indexed;
  while (stmt.executeStep()) indexed.push_back(fs::path(stmt.getColumn(0).getString()).filename());
  // The query sorts by full path, which puts level16.md (under d/) before deep.md (under sub/);
  // sorting the bare names gives the order expected below.
  std::sort(indexed.begin(), indexed.end());
  EXPECT_EQ(indexed, (std::vector<std::string>{"deep.md", "level16.md", "top.md"}));
}

// The walk starts on one thread and brings in more as the folder proves
// large: a tree of several thousand notes, one folder with more names than a
// job takes, must still give every note once, in path order, with its facts.
TEST(NoteOpsTest, WalkOfALargeTreeGivesEveryNoteOnceInPathOrder) {
  CliEnv env;
  std::vector<std::string> expected;
  const auto add = [&](const std::string& rel, std::size_t bytes) {
    const fs::path path = env.notes() / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
    // The two extra files, one under assets and one .txt, are created but not expected, so the
    // walk has to leave them out.
    if (rel.ends_with(".md") && rel.find("assets/") == std::string::npos) expected.push_back(rel);
  };
  // This makes 40 * 6 * 25 = 6000 notes, and the wide folder adds 700. The size follows n, from 0
  // to 24 bytes, so a size paired with the wrong file shows up.
  for (int a = 0; a < 40; ++a)
    for (int b = 0; b < 6; ++b)
      for (int n = 0; n < 25; ++n)
        add("f" + std::to_string(a) + "/g" + std::to_string(b) + "/n" + std::to_string(n) + ".md", n);
  for (int n = 0; n < 700; ++n) add("wide/w" + std::to_string(n) + ".md", 3);
  add("wide/assets/r.md", 1);
  add("f0/other.txt", 1);
  // Path order is plain string order over the whole relative path: "f1/" comes before "f10/"
  // because '/' sorts below '0', and n10.md comes before n2.md.
  std::sort(expected.begin(), expected.end());

  std::vector<std::string> walked;
  bool facts = true;
  for (const WalkedFile file : list_markdown_files(env.notes())) {
    walked.emplace_back(file.rel_path);
    // The sizes are folded into one flag, so a fault gives one failure and not thousands.
    facts = facts && file.size == static_cast<std::int64_t>(fs::file_size(file.path_in(env.notes())));
  }
  EXPECT_EQ(walked, expected);
  EXPECT_TRUE(facts);
  EXPECT_EQ(list_markdown_files(env.notes(), false).size(), expected.size());
  EXPECT_EQ(count_markdown_files(env.notes()), expected.size());
}

TEST(NoteOpsTest, FolderPassRereadsOnlyFilesWhoseFingerprintChanged) {
  CliEnv env;
  env.write_note("same.md", "old text");
  env.write_note("changed.md", "old text");
  index_notes_folder(env.notes());

  // Same size and restored time: the pass must not read the file again.
  struct stat before{};
  ASSERT_EQ(::stat((env.notes() / "same.md").c_str(), &before), 0);
  // Both texts are eight bytes long, so once the times are put back nothing but the content
  // differs.
  env.write_note("same.md", "new text");
  // utimensat takes the access time first and the modification time second, both to the
  // nanosecond.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (env.notes() / "same.md").c_str(), times, 0), 0);
  // Ten bytes instead of eight: the size gives this change away even if the clock has not moved
  // on.
  env.write_note("changed.md", "newer text");

  index_notes_folder(env.notes());
  // The outdated text is the proof that the file was not opened again.
  EXPECT_EQ(content_of(env.notes() / "same.md"), "old text");
  EXPECT_EQ(content_of(env.notes() / "changed.md"), "newer text");
}

// A read run during the walk stands only when the pass then wrote nothing.
TEST(NoteOpsTest, FolderPassReadStandsOnlyWhenThePassWroteNothing) {
  CliEnv env;
  env.write_note("a.md", "one");
  // Starts at -1 so that a read that never ran cannot pass for one that counted no rows.
  std::int64_t rows = -1;
  const FolderPassRead count = [&](db::Connection& conn) {
    SQLite::Statement stmt(conn.sqlite(), "SELECT COUNT(*) FROM notes");
    stmt.executeStep();
    rows = stmt.getColumn(0).getInt64();
  };
  EXPECT_FALSE(index_notes_folder(env.notes(), count));  // the first pass indexes a.md
  // The read saw the table before a.md was stored, so its 0 was out of date by the end of the
  // pass; that is why the call returned false.
  EXPECT_EQ(rows, 0);
  EXPECT_TRUE(index_notes_folder(env.notes(), count));
  EXPECT_EQ(rows, 1);

  env.write_note("b.md", "two");
  EXPECT_FALSE(index_notes_folder(env.notes(), count));
  // Still 1, although b.md now has a row: the count was taken before the pass wrote it.
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(content_of(env.notes() / "b.md"), "two");

  // A failing read leaves the pass to do its work.
  env.write_note("c.md", "three");
  const FolderPassRead failing = [](db::Connection&) { throw std::runtime_error("read failed"); };
  // The exception must not leave index_notes_folder; it only makes the result false, and c.md is
  // indexed all the same.
  EXPECT_FALSE(index_notes_folder(env.notes(), failing));
  EXPECT_EQ(content_of(env.notes() / "c.md"), "three");
  // This pass has nothing to write, yet a read that threw still does not stand.
  EXPECT_FALSE(index_notes_folder(env.notes(), failing));
  EXPECT_FALSE(index_notes_folder(env.notes() / "missing", count));
}

TEST(NoteOpsTest, FolderPassTellsApartFilesWhoseNamesDifferInCaseOnly) {
  CliEnv env;
  env.write_note("Case.md", "one");
  // Needs a file system that tells case apart; elsewhere this write would replace Case.md.
  env.write_note("case.md", "two");
  index_notes_folder(env.notes());
  EXPECT_EQ(content_of(env.notes() / "Case.md"), "one");
  EXPECT_EQ(content_of(env.notes() / "case.md"), "two");
  // Both rows share one key; only the file whose facts changed is read again.
  env.write_note("case.md", "three!");
  // "three!" is longer than "two", so the fingerprint of case.md no longer fits, while that of
  // Case.md does.
  index_notes_folder(env.notes());
  EXPECT_EQ(content_of(env.notes() / "Case.md"), "one");
  EXPECT_EQ(content_of(env.notes() / "case.md"), "three!");
}

// A verb's close leaves a small log as it is (its commits are in it) and
// copies a large one into the database and cuts it.
TEST(NoteOpsTest, FolderPassDropsRowsOfGoneFilesWithOrWithoutAFingerprint) {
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
    // Set directly in the table: the row is marked as trashed without the file being moved
    // anywhere.
    conn->execute_batch("UPDATE notes SET is_trashed = TRUE WHERE title = 'Binned'");
    fs::remove(env.notes() / "Binned.md");
  }
  fs::remove(env.notes() / "Printed.md");
  fs::remove(env.notes() / "Bare.md");
  fs::remove(env.notes() / "Case.md");  // its namesake in lower case stays
  // Taken before the pass, while the rows of Printed, Bare and Case still exist: the count already
  // leaves them out, and the trashed note too. Elsewhere counts although its file is gone.
  EXPECT_EQ(count_folder_notes(*open_cli_database(), env.notes()).indexed_notes, 3);  // Kept, case, Elsewhere
  index_notes_folder(env.notes());
  for (const char* gone : {"Printed.md", "Bare.md", "Case.md"}) EXPECT_FALSE(content_of(env.notes() / gone)) << gone;
  EXPECT_EQ(content_of(env.notes() / "Kept.md"), "kept");
  // Dropping Case.md must compare names exactly, or the row of case.md would go with it.
  EXPECT_EQ(content_of(env.notes() / "case.md"), "lower");
  EXPECT_EQ(content_of(env.root() / "other" / "Elsewhere.md"), "elsewhere");  // not this folder's to drop
  auto conn = open_cli_database();
  SQLite::Statement trashed(conn->sqlite(), "SELECT count(*) FROM notes WHERE title = 'Binned' AND is_trashed = TRUE");
  trashed.executeStep();
  EXPECT_EQ(trashed.getColumn(0).getInt(), 1);
  SQLite::Statement prints(conn->sqlite(), "SELECT group_concat(rel_path, ',') FROM (SELECT rel_path FROM note_index_state ORDER BY 1)");
  prints.executeStep();
  // Fingerprints go together with their rows. Capitals sort first in SQLite's default order, so
  // Kept.md precedes case.md.
  EXPECT_EQ(prints.getColumn(0).getString(), "Kept.md,case.md");
}

TEST(NoteOpsTest, AClosedConnectionKeepsASmallLogAndCutsALargeOne) {
  CliEnv env;
  const fs::path db = env.data() / "quillora.db";
  const fs::path log = env.data() / "quillora.db-wal";
  // Counts through a separate read-only connection, which shows that the commits can be read by
  // others whether they sit in the log or in the database.
  const auto rows = [&] {
    SQLite::Database raw(db.string(), SQLite::OPEN_READONLY);
    return raw.execAndGet("SELECT count(*) FROM kept").getInt();
  };
  // The connection is a temporary, let go at the end of this statement, so the checks that follow
  // see the files as the close left them. Keeping it in a variable would put the close off.
  open_cli_database()->execute_batch("CREATE TABLE kept (x); INSERT INTO kept VALUES (1);");
  ASSERT_TRUE(fs::exists(log));
  EXPECT_GT(fs::file_size(log), 0U);
  EXPECT_LE(fs::file_size(log), 1U << 20);
  EXPECT_EQ(rows(), 1);
  // The blob of 1,500,000 bytes takes the log past the 1 MiB (1,048,576 bytes) allowed above.
  open_cli_database()->execute_batch("INSERT INTO kept VALUES (zeroblob(1500000));");
  // The log is cut to nothing but not deleted; file_size would throw if it were gone.
  EXPECT_EQ(fs::file_size(log), 0U);
  EXPECT_EQ(rows(), 2);
}

TEST(NoteOpsTest, AppendWritesWholeFilesAndLeavesNoSideFiles) {
  CliEnv env;
  env.write_note("n.md", "abc");
  append_and_index_note(env.notes() / "n.md", " more ", env.notes());
  EXPECT_EQ(env.read("n.md"), "abc\n\nmore\n");
  append_and_index_note(env.notes() / "fresh.md", "t", env.notes());
  EXPECT_EQ(env.read("fresh.md"), "\nt\n");
  // A temporary file left over from replacing a note would show up in this listing.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(env.notes())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fresh.md", "n.md"}));
  // A bare file name, with no folder in front, is refused.
  EXPECT_THROW(append_and_index_note("bare.md", "t", env.notes()), Error);
}

// The row is written beside the file's flush, but committed only once the
// new file has its name: a commit before the rename would leave a row ahead
// of the file it describes.
TEST(NoteOpsTest, AppendAndIndexCommitsTheRowOnceTheFileIsInPlace) {
  CliEnv env;
  env.write_note("n.md", "# N\n");
  env.write_note("Other.md", "# Other\n");
  index_notes_folder(env.notes());
  const fs::path note = env.notes() / "n.md";
  // Opened before the trace: the flushes traced are the append's alone.
  CliDatabaseScope scope;
  open_cli_database();
  NoteRef ref;
  const auto trace = testing::trace_file_calls([&] { ref = append_and_index_note(note, " more [[Other]] ", env.notes()); });
  ASSERT_TRUE(trace.body_succeeded);
  EXPECT_EQ(env.read("n.md"), "# N\n\nmore [[Other]]\n");
  EXPECT_EQ(content_of(note), env.read("n.md"));
  EXPECT_EQ(ref.path, note.string());
  {
    auto conn = open_cli_database();
    // The append stores the fingerprint along with the text, taken from the file as it now stands.
    EXPECT_TRUE(db::queries::index_state_current(*conn, env.notes(), note)) << "the next pass need not read it";
    EXPECT_EQ(conn->sqlite().execAndGet("SELECT count(*) FROM backlinks").getInt(), 1);
  }
  // The checks so far need no trace; those below read strace's lines and are skipped without them.
  if (!trace.attached) GTEST_SKIP() << "strace cannot attach to this process here";
  EXPECT_TRUE(testing::published_durably(trace, note));
  std::optional<std::size_t> renamed, committed;
  for (std::size_t i = 0; i < trace.lines.size(); ++i) {
    const std::string& line = trace.lines[i];
    // The closing quote in the pattern asks for a path that ends in n.md, and only the first such
    // rename is kept.
    if (!renamed && line.find("rename") != std::string::npos && line.find("n.md\"") != std::string::npos) renamed = i;
    if (!committed && line.find("sync(") != std::string::npos && line.find("quillora.db-wal>") != std::string::npos)
      committed = i;
  }
  std::string calls;
  for (const auto& line : trace.lines) calls += line + "\n";
  ASSERT_TRUE(renamed && committed) << calls;
  EXPECT_LT(*renamed, *committed) << calls;
}

// A write that fails (a full disk) indexes nothing: the row keeps the text
// of the file, which is left as it was.
TEST(NoteOpsTest, AppendThatCannotWriteTheFileLeavesFileAndRowAsTheyWere) {
  CliEnv env;
  bool passed = false;
  const bool ran = testing::in_private_mounts(
      [&] {
        // A 64 KiB file system stands in for a full disk. It hides what the folder held, so the
        // note and its row are made after mounting.
        if (::mount("none", env.notes().c_str(), "tmpfs", 0, "size=64k") != 0) return false;
        env.write_note("n.md", "# N\n");
        index_notes_folder(env.notes());
        const fs::path note = env.notes() / "n.md";
        bool threw = false;
        try {
          append_and_index_note(note, std::string(256 * 1024, 'x'), env.notes());
        } catch (const Error&) {
          threw = true;
        }
        std::size_t files = 0;
        for (const auto& entry : fs::directory_iterator(env.notes())) files += entry.is_regular_file();
        // The body reports through its return value, which arrives in passed.
        return threw && env.read("n.md") == "# N\n" && content_of(note) == "# N\n" && files == 1;
      },
      passed);
  if (!ran) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_TRUE(passed);
}

TEST(NoteOpsTest, WriteProbeFailureNamesTheDatabase) {
  CliEnv env;
  open_cli_database();
  const fs::path db = env.data() / "quillora.db";
  // A read-only database file (and its folder, so no journal can be made).
  std::error_code ec;
  fs::remove(env.data() / "quillora.db-wal", ec);
  fs::remove(env.data() / "quillora.db-shm", ec);
  {
    SQLite::Database raw(db.string(), SQLite::OPEN_READWRITE);
    // WAL mode is stored in the database file itself, so it is switched off here; otherwise the
    // next open would want log files again.
    raw.exec("PRAGMA journal_mode=DELETE");
  }
  fs::permissions(db, fs::perms::owner_read);
  // Keeps the execute bit, without which the database inside could not be reached at all.
  fs::permissions(env.data(), fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores file modes";
  try {
    open_cli_database();
    // Records the failure without leaving the test, so the folder's mode below is still restored.
    ADD_FAILURE() << "opened a read-only database for writing";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("quillora.db"), std::string::npos) << e.what();
  }
  // Without write permission the files in the folder could not be deleted again.
  fs::permissions(env.data(), fs::perms::owner_all);
}

TEST(NoteOpsTest, ContainmentComparesWholeComponents) {
  CliEnv env;
  EXPECT_TRUE(is_inside_folder(env.notes(), env.notes() / "a" / "b.md"));
  // The ".." is resolved although no folder x exists: the path comes down to b.md in the notes
  // folder.
  EXPECT_TRUE(is_inside_folder(env.notes(), env.notes() / "x" / ".." / "b.md"));
  EXPECT_FALSE(is_inside_folder(env.notes(), env.notes() / ".." / "b.md"));
  // The sibling's name starts with the notes folder's full name, so a plain prefix comparison
  // would wrongly accept it.
  EXPECT_FALSE(is_inside_folder(env.notes(), fs::path(env.notes().string() + "2") / "b.md"));
  fs::create_directory_symlink(env.root(), env.notes() / "escape");
  // The link is followed before comparing: the path reads as inside but leads to the root folder.
  EXPECT_FALSE(is_inside_folder(env.notes(), env.notes() / "escape" / "b.md"));
}

}  // namespace
}  // namespace quillora::handover
