/*
 * Checks how note text is worded and how notes are created, indexed and appended to. The tests
 * that touch the disk write real files under a CliEnv, run one operation, then compare the file's
 * exact bytes with the row that content_of reads back. The last two pin the order of an append:
 * the file gets its new content first, the row is committed after it, and a write that fails
 * changes neither.
 */
#include "handover/note_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>

#include "handover/cli_database.h"
#include "db/fingerprints.h"
#include "handover/folder_index.h"
#include "handover/indexed_content.h"
#include "library/note_repository.h"
#include "support/cli_env.h"
#include "support/durable_trace.h"
#include "support/private_mounts.h"

namespace quillora::handover {
namespace {

namespace fs = std::filesystem;
using testing::CliEnv;
using testing::content_of;

TEST(NoteFilesTest, NewNoteAndAppendedTextForms) {
  EXPECT_EQ(new_note_text("T", "  hi  ", {"x", "y"}), "# T\n\ntags: [x, y]\n\nhi\n");
  EXPECT_EQ(new_note_text("T", " \n ", {}), "# T\n\n");
  EXPECT_EQ(new_note_text("", "", {"a"}), "# \n\ntags: [a]\n\n");
  // "abc" has no line end, so it gets one, then the blank line, then the trimmed text; "abc\n"
  // below needs only the blank line and so ends up the same.
  EXPECT_EQ(appended_text("abc", " t "), "abc\n\nt\n");
  EXPECT_EQ(appended_text("abc\n", "t"), "abc\n\nt\n");
  EXPECT_EQ(appended_text("", "t"), "\nt\n");
  // Text that trims to nothing still brings the blank line and its own line end: "x\n" grows by
  // two newlines.
  EXPECT_EQ(appended_text("x\n", "   "), "x\n\n\n");
  EXPECT_EQ(sanitize_file_stem("a\"*/:<>?\\|b"), "a_________b");
}

TEST(NoteFilesTest, CreatedNotesTakeFreeNamesAndNeverReplaceFiles) {
  CliEnv env;
  struct Case {
    std::string title;
    std::string file;
  };
  // The cases share one folder and run in order: the second and third "Note" find the earlier
  // files and move on to (2) and (3). A title that already ends in .md gets no second extension.
  const std::vector<Case> cases = {
      {"   ", "Untitled.md"}, {"???", "___.md"},   {"Plan.md", "Plan.md"},
      {"Note", "Note.md"},    {"Note", "Note (2).md"}, {"Note", "Note (3).md"},
      {"a:b", "a_b.md"},
  };
  for (const auto& c : cases) {
    fs::path created = create_cli_note(env.notes(), c.title, "body", {});
    EXPECT_EQ(created, env.notes() / c.file) << c.title;
    // The heading keeps the title as given; only the file name is cleaned, so a_b.md starts with
    // "# a:b".
    EXPECT_EQ(env.read(created), "# " + c.title + "\n\nbody\n");
  }
  // A folder in the way counts as taken too.
  fs::create_directories(env.notes() / "Dir.md");
  EXPECT_EQ(create_cli_note(env.notes(), "Dir", "", {}), env.notes() / "Dir (2).md");
}

TEST(NoteFilesTest, IndexingKeepsTheIdAndRefusesTextThatIsNotUtf8) {
  CliEnv env;
  env.write_note("a.md", "# A\n[[b]]\n");
  NoteRef first = index_cli_note(env.notes() / "a.md");
  // The title comes from the file name, not from the heading "# A".
  EXPECT_EQ(first.title, "a");
  EXPECT_EQ(index_cli_note(env.notes() / "a.md").id, first.id);
  // The bytes FF and FE cannot occur in UTF-8.
  env.write_note("bad.md", "\xff\xfe");
  EXPECT_THROW(index_cli_note(env.notes() / "bad.md"), Error);
  EXPECT_FALSE(content_of(env.notes() / "bad.md"));
}

TEST(NoteFilesTest, AppendWritesWholeFilesAndLeavesNoSideFiles) {
  CliEnv env;
  env.write_note("n.md", "abc");
  append_and_index_note(env.notes() / "n.md", " more ", env.notes());
  EXPECT_EQ(env.read("n.md"), "abc\n\nmore\n");
  // An append to a file that is not there starts from empty text, hence the leading newline.
  append_and_index_note(env.notes() / "fresh.md", "t", env.notes());
  EXPECT_EQ(env.read("fresh.md"), "\nt\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(env.notes())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fresh.md", "n.md"}));
  EXPECT_THROW(append_and_index_note("bare.md", "t", env.notes()), Error);
}

// The row is written beside the file's flush, but committed only once the
// new file has its name: a commit before the rename would leave a row ahead
// of the file it describes.
TEST(NoteFilesTest, AppendAndIndexCommitsTheRowOnceTheFileIsInPlace) {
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
    EXPECT_TRUE(db::queries::index_state_current(*conn, env.notes(), note)) << "the next pass need not read it";
    // Only the appended [[Other]] can give this one backlink, as n.md held no link before.
    EXPECT_EQ(conn->sqlite().execAndGet("SELECT count(*) FROM backlinks").getInt(), 1);
  }
  if (!trace.attached) GTEST_SKIP() << "strace cannot attach to this process here";
  EXPECT_TRUE(testing::published_durably(trace, note));
  std::optional<std::size_t> renamed, committed;
  for (std::size_t i = 0; i < trace.lines.size(); ++i) {
    const std::string& line = trace.lines[i];
    if (!renamed && line.find("rename") != std::string::npos && line.find("n.md\"") != std::string::npos) renamed = i;
    // "sync(" matches both fsync and fdatasync; the name before ">" limits the match to flushes of
    // the database's log.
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
TEST(NoteFilesTest, AppendThatCannotWriteTheFileLeavesFileAndRowAsTheyWere) {
  CliEnv env;
  bool passed = false;
  const bool ran = testing::in_private_mounts(
      [&] {
        // The mount covers the folder, so the note is written after it. The 256 KiB append below
        // cannot fit in 64 KiB.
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
        // A count of one shows that the failed append left no partly written file beside the note.
        for (const auto& entry : fs::directory_iterator(env.notes())) files += entry.is_regular_file();
        return threw && env.read("n.md") == "# N\n" && content_of(note) == "# N\n" && files == 1;
      },
      passed);
  if (!ran) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_TRUE(passed);
}

}  // namespace
}  // namespace quillora::handover
