/*
 * Scans real files in a temporary library into a database, then checks the outcome, the rows and
 * the progress records. A scan walks the tree, compares each note with its stored fingerprint,
 * reads those that differ, writes them in batches and at the end prunes rows whose files are gone.
 * Most tests scan, change a file or a row, and scan again, so what the first scan stored decides
 * what the second one does. The last tests check the walk and its path filters on their own.
 */
#include "index/library_scan.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <filesystem>
#include <vector>

#include "core/error.h"
#include "index/library_walk.h"
#include "support/index_fixture.h"

namespace quillora::index {
namespace {

namespace fs = std::filesystem;

struct LibraryScanTest : testing::IndexFixture {
  std::atomic<bool> cancel{false};
  std::vector<IndexProgress> records;
  ProgressSink sink = [this](IndexProgress p) { records.push_back(std::move(p)); };

  // The outcome reads as indexed, total, cancelled. Total counts the files whose fingerprint
  // didn't settle the matter, not all notes in the library, so an unchanged library gives zeros.
  ScanOutcome scan(const ProgressSink& s = {}) {
    return scan_library_index(root_text(), db_->writer, "job-1", cancel, s);
  }
  std::int64_t notes() { return int_of("SELECT count(*) FROM notes WHERE is_trashed = 0"); }
  std::int64_t fingerprints() { return int_of("SELECT count(*) FROM note_index_state"); }
  std::string updated_of(const std::string& rel) {
    return text_of("SELECT updated_at || '/' || word_count FROM notes WHERE file_path = '" +
                   (root_ / rel).string() + "'");
  }
};

TEST_F(LibraryScanTest, FingerprintsDecideWhatIsReadAndRewritten) {
  write("a.md", "# A\n\nalpha [[b]]");
  write("sub/b.md", "beta");
  EXPECT_EQ(scan(), (ScanOutcome{2, 2, false}));
  EXPECT_EQ(notes(), 2);
  EXPECT_EQ(fingerprints(), 2);
  EXPECT_EQ(text_of("SELECT rel_path FROM note_index_state WHERE rel_path LIKE 'sub%'"), "sub/b.md");
  // The link finds its target by title, so [[b]] in a.md reaches sub/b.md in another folder.
  EXPECT_EQ(int_of("SELECT count(*) FROM backlinks"), 1);
  EXPECT_EQ(text_of("SELECT json_extract(metadata, '$.knowledge_index_version') FROM notes LIMIT 1"), "1.8");
  EXPECT_EQ(text_of("SELECT DISTINCT root_path FROM note_index_state"), root_text());

  // Nothing changed: nothing read.
  EXPECT_EQ(scan(), (ScanOutcome{0, 0, false}));

  // A touched file gets a new fingerprint but keeps its row.
  exec("UPDATE notes SET word_count = 99");
  set_mtime("a.md", 1'700'000'000, 5);
  // The new time forces a read, hence total 1, but the content hash still matches, hence indexed
  // 0.
  EXPECT_EQ(scan(), (ScanOutcome{0, 1, false}));
  // Seconds and nanoseconds join into one number: 1,700,000,000 s times 10^9, plus 5 ns. Losing
  // the last digits would hide a quick second edit.
  EXPECT_EQ(int_of("SELECT modified_ns FROM note_index_state WHERE rel_path = 'a.md'"),
            1'700'000'000'000'000'005);
  EXPECT_EQ(int_of("SELECT word_count FROM notes WHERE title = 'a'"), 99);

  // A changed text is rewritten.
  write("a.md", "changed text here");
  EXPECT_EQ(scan(), (ScanOutcome{1, 1, false}));
  EXPECT_EQ(int_of("SELECT word_count FROM notes WHERE title = 'a'"), 3);
}

TEST_F(LibraryScanTest, OldVersionOrMissingHashIsReread) {
  write("a.md", "alpha");
  write("b.md", "beta");
  scan();
  exec("UPDATE notes SET word_count = 99");
  exec("UPDATE note_index_state SET index_version = 1 WHERE rel_path = 'a.md'");
  // b.md also loses its hash, so there is nothing to compare its text with; a.md keeps a matching
  // hash and must be written again because of the version alone.
  exec("UPDATE note_index_state SET index_version = 1, content_hash = '' WHERE rel_path = 'b.md'");
  EXPECT_EQ(scan(), (ScanOutcome{2, 2, false}));
  // Older rules: the row is written again even where the text is the same.
  EXPECT_EQ(int_of("SELECT word_count FROM notes WHERE title = 'a'"), 1);
  EXPECT_EQ(int_of("SELECT word_count FROM notes WHERE title = 'b'"), 1);
  EXPECT_EQ(int_of("SELECT min(index_version) FROM note_index_state"), kScanIndexVersion);
}

TEST_F(LibraryScanTest, NotesIndexedUnderOlderRulesGetTheirLinksAgain) {
  write("a.md", "see [[b|the other]] and [[b#Part]]");
  write("b.md", "beta");
  scan();
  // As a library indexed before the link grammar cut aliases and headings.
  exec("DELETE FROM backlinks");
  // One version lower is enough to have both files read and written again, though their times and
  // texts are the same.
  exec("UPDATE note_index_state SET index_version = " + std::to_string(kScanIndexVersion - 1));
  EXPECT_EQ(scan(), (ScanOutcome{2, 2, false}));
  // Both links name b once the alias and the heading are cut, and each gives a row of its own.
  EXPECT_EQ(int_of("SELECT count(*) FROM backlinks"), 2);
}

TEST_F(LibraryScanTest, OnlyMarkdownNotesOutsideInternalFoldersAreFound) {
  std::string deep, deeper;
  for (int i = 0; i < 15; ++i) deep += "d/";
  for (int i = 0; i < 40; ++i) deeper += "e/";
  // Names are matched with their letter case: "assets" and ".trash" are skipped at the depths
  // tried here, while "Assets" and ".Trash" are ordinary folders. The ending must be exactly ".md"
  // with a name before it, so ".md" alone is no note.
  const struct {
    std::string rel;
    bool found;
  } cases[] = {
      {"note.md", true},         {"two.ext.md", true},      {"Upper.MD", false},
      {"x.markdown", false},     {".md", false},            {"assets/x.md", false},
      {"a/assets/x.md", false},  {".trash/x.md", false},    {"Assets/x.md", true},
      {".Trash/x.md", true},     {"assets2/x.md", true},    {deep + "ok.md", true},
      {deep + "d/deep.md", true},  // sync carries notes at any depth; the index follows
      {deeper + "deeper.md", true},
  };
  for (const auto& c : cases) write(c.rel, "text");
  const auto outcome = scan();
  for (const auto& c : cases)
    EXPECT_EQ(int_of("SELECT count(*) FROM note_index_state WHERE rel_path = '" + c.rel + "'"),
              c.found ? 1 : 0)
        << c.rel;
  // Eight cases are marked as found. The equal total shows that the scan took up nothing beyond
  // them.
  EXPECT_EQ(outcome.total, 8u);
}

TEST_F(LibraryScanTest, LinksAndFilesThatAreNotRegularAreNotNotes) {
  write("a.md", "alpha");
  write("sub/b.md", "beta");
  // Following the links would index the same text twice, once as link.md and once as linked/b.md.
  fs::create_symlink(root_ / "a.md", root_ / "link.md");
  fs::create_symlink(root_ / "sub", root_ / "linked");
  ASSERT_EQ(::mkfifo((root_ / "pipe.md").c_str(), 0600), 0);  // never opened: a read would wait
  fs::create_directories(root_ / "folder.md");
  EXPECT_EQ(scan(), (ScanOutcome{2, 2, false}));
  EXPECT_EQ(text_of("SELECT group_concat(rel_path, ',') FROM (SELECT rel_path FROM note_index_state ORDER BY 1)"),
            "a.md,sub/b.md");
}

// The walk reads folders on several threads; the notes still come in the
// order of a depth-first walk on one thread, each folder's entries as the
// file system lists them, and the first index numbers them in that order.
TEST_F(LibraryScanTest, NotesAreFoundInTheOrderOfOneDepthFirstWalk) {
  for (int a = 0; a < 6; ++a)
    for (int b = 0; b < 5; ++b)
      for (int n = 0; n < 12; ++n)
        write("f" + std::to_string(a) + "/g" + std::to_string(b) + "/n" + std::to_string(n) + ".md", "x");
  for (int n = 0; n < 40; ++n) write("top" + std::to_string(n) + ".md", "x");
  // A walk with the scan's filter and no depth limit gives the reference order. It holds for the
  // scan because the tree doesn't change in between. Items that are not entries are passed over.
  std::vector<std::string> walked;
  LibraryWalk walk(root_, WalkFilter::trash_and_assets, kUnlimitedWalkDepth);
  while (auto item = walk.next())
    if (auto* e = std::get_if<WalkEntry>(&*item); e && !e->is_dir) walked.push_back(e->path.string());
  ASSERT_EQ(walked.size(), 6u * 5u * 12u + 40u);

  EXPECT_EQ(scan().total, walked.size());
  std::vector<std::string> numbered;
  // note_order is the number given at the first index, so sorting by it shows the order in which
  // the scan took the files: 6 * 5 * 12 + 40 = 400 paths.
  SQLite::Statement q(db_->writer->connection->sqlite(), "SELECT file_path FROM notes ORDER BY note_order");
  while (q.executeStep()) numbered.push_back(q.getColumn(0).getString());
  EXPECT_EQ(numbered, walked);
}

TEST_F(LibraryScanTest, RootInsideAnAssetsFolderFindsNothingAndRemovesNothing) {
  testing::TempDir other;
  const fs::path inner = fs::canonical(other.path()) / "assets" / "lib";
  fs::create_directories(inner);
  std::ofstream(inner / "n.md") << "x";
  const std::atomic<bool> never{false};
  // The filter looks at every part of the full path, also those above the root, so the "assets"
  // folder higher up rejects n.md.
  EXPECT_EQ(scan_library_index(inner.string(), db_->writer, "", never, {}), (ScanOutcome{0, 0, false}));
}

TEST_F(LibraryScanTest, PruneRemovesGoneFilesOfThisLibraryOnly) {
  write("keep.md", "keep");
  write("gone.md", "gone");
  scan();
  // A sibling library whose path starts with this root's text, and a
  // LIKE-wildcard lookalike: neither may be pruned.
  const std::string sibling = root_text() + "2/x.md";
  const std::string like = root_text().substr(0, root_text().size() - 1) + "_/y.md";
  exec("INSERT INTO notes (id, title, file_path, content, word_count) VALUES "
       "('s1', 'x', '" + sibling + "', 'x', 1), ('s2', 'y', '" + like + "', 'y', 1)");
  fs::remove(root_ / "gone.md");
  // Pruning is not counted in the outcome: it stays at zero although the row and the fingerprint
  // of gone.md are removed.
  EXPECT_EQ(scan(), (ScanOutcome{0, 0, false}));
  EXPECT_EQ(int_of("SELECT count(*) FROM notes WHERE title = 'gone'"), 0);
  EXPECT_EQ(int_of("SELECT count(*) FROM notes WHERE id IN ('s1', 's2')"), 2);
  EXPECT_EQ(fingerprints(), 1);

  // A row whose file never had a fingerprint is removed too.
  exec("INSERT INTO notes (id, title, file_path, content, word_count) VALUES ('n3', 'z', '" +
       root_text() + "/never.md', 'z', 1)");
  scan();
  EXPECT_EQ(int_of("SELECT count(*) FROM notes WHERE id = 'n3'"), 0);
}

TEST_F(LibraryScanTest, UnreadableTextStaysOnTheList) {
  // The bytes ff and fe can't occur in UTF-8. The length 9 is those two bytes plus the seven of "
  // broken".
  write("bad.md", std::string("\xff\xfe broken", 9));
  write("good.md", "fine");
  EXPECT_EQ(scan(sink), (ScanOutcome{1, 2, false}));
  // bad.md got no fingerprint, so each scan tries it again: total 1, indexed 0. good.md is settled
  // and no longer counts.
  EXPECT_EQ(scan(), (ScanOutcome{0, 1, false}));
  EXPECT_EQ(fingerprints(), 1);
  // The unreadable file sends no record of its own (planning + one file).
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.back().indexedFiles, 1u);
  EXPECT_EQ(records.back().totalFiles, 2u);
}

TEST_F(LibraryScanTest, MissingRootIsRefused) {
  const std::atomic<bool> never{false};
  try {
    scan_library_index((root_ / "nope").string(), db_->writer, "", never, {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), kRootMissing);
  }
}

TEST_F(LibraryScanTest, ProgressCadence) {
  for (int i = 0; i < 130; ++i) write("n" + std::to_string(i) + ".md", "note " + std::to_string(i));
  scan(sink);
  // 130 notes give a discovering record at 64 and at 128, none for the last two, then one planning
  // record and one for each file.
  ASSERT_EQ(records.size(), 2u + 1u + 130u);
  EXPECT_EQ(records[0].phase, kPhaseDiscovering);
  EXPECT_EQ(records[0].discoveredFiles, 64u);
  EXPECT_EQ(records[1].discoveredFiles, 128u);
  EXPECT_EQ(records[2], (IndexProgress{"job-1", root_text(), "indexing", 130, 130, 0, 0, std::nullopt}));
  for (std::uint32_t i = 1; i <= 130; ++i) {
    EXPECT_EQ(records[2 + i].processedFiles, i);
    EXPECT_EQ(records[2 + i].indexedFiles, i);
  }
  // The sink only appends, so the first scan's records must go before the second scan is counted.
  records.clear();
  scan(sink);
  ASSERT_EQ(records.size(), 3u);
  // 130 notes were discovered but none needed work. The scan skips the indexing phase and ends
  // with a completed record.
  EXPECT_EQ(records[2], (IndexProgress{"job-1", root_text(), "completed", 130, 0, 0, 0,
                                       std::string(kUpToDateMessage)}));
}

TEST_F(LibraryScanTest, CancelBeforeWalkWritesNothing) {
  write("a.md", "a");
  cancel = true;
  // The flag is seen before any file is counted, so even the total is zero.
  EXPECT_EQ(scan(), (ScanOutcome{0, 0, true}));
  EXPECT_EQ(notes(), 0);
}

TEST_F(LibraryScanTest, AFailedRowSkipsOnlyItsFileInTheBatch) {
  write("a.md", "first");
  write("bad.md", "refused");
  write("c.md", "third");
  // RAISE(ABORT) undoes only the failing statement and leaves the transaction open, so the batch
  // can go on and keep the other two notes.
  exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON notes WHEN new.file_path LIKE '%bad.md' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto outcome = scan();
  EXPECT_EQ(outcome.total, 3u);
  EXPECT_EQ(outcome.indexed, 2u);
  EXPECT_EQ(notes(), 2);
  // bad.md has no fingerprint either; with one, the next scan would take it as done.
  EXPECT_EQ(fingerprints(), 2u);
  EXPECT_EQ(int_of("SELECT count(*) FROM notes WHERE file_path LIKE '%bad.md'"), 0);
}

TEST_F(LibraryScanTest, ANoteWhoseLinksFailedIsIndexedAgainByTheNextScan) {
  // Both the first index (no fingerprint yet) and a later scan's batch.
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first index" : "later scan");
    exec("DELETE FROM backlinks; DELETE FROM note_index_state; DELETE FROM notes");
    write("Plan.md", "# Plan\n");
    write("Idea.md", "# Idea\nsee [[Plan]]\n");
    if (!first) {
      // Old.md keeps its fingerprint, so the next scan is not a first index, while Plan.md and
      // Idea.md have lost theirs and must be read again.
      write("Old.md", "kept");
      scan();
      exec("DELETE FROM note_index_state WHERE rel_path != 'Old.md'");
    }
    exec("CREATE TRIGGER refuse_links BEFORE INSERT ON backlinks BEGIN SELECT RAISE(ABORT, 'links refused'); END");
    scan();
    // Idea.md is the only note with a link, so only its fingerprint is held back. Storing it would
    // make later scans skip the file and the link would stay lost.
    EXPECT_EQ(int_of("SELECT count(*) FROM note_index_state WHERE rel_path = 'Idea.md'"), 0);
    EXPECT_EQ(int_of("SELECT count(*) FROM note_index_state WHERE rel_path = 'Plan.md'"), 1);
    exec("DROP TRIGGER refuse_links");
    scan();
    EXPECT_EQ(int_of("SELECT count(*) FROM note_index_state WHERE rel_path = 'Idea.md'"), 1);
    EXPECT_EQ(int_of("SELECT count(*) FROM backlinks b JOIN notes s ON s.id = b.source_note_id "
                     "JOIN notes t ON t.id = b.target_note_id WHERE s.title = 'Idea' AND t.title = 'Plan'"),
              1);
  }
}

TEST_F(LibraryScanTest, CancelDuringIndexingKeepsFinishedFilesAndSkipsPrune) {
  // More files than one batch holds: cancelling takes effect between batches.
  const unsigned count = static_cast<unsigned>(kBatchFiles) + 88;
  for (unsigned i = 0; i < count; ++i) write("n" + std::to_string(i) + ".md", "note");
  exec("INSERT INTO notes (id, title, file_path, content, word_count) VALUES ('old', 'o', '" +
       root_text() + "/old.md', 'o', 1)");
  // The flag is set at the first processed file, but the scan looks at it between batches. The
  // batch under way is finished, which leaves the indexed count above zero and below the full
  // count.
  ProgressSink stopper = [this](IndexProgress p) {
    if (p.processedFiles == 1) cancel = true;
  };
  const auto outcome = scan(stopper);
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_EQ(outcome.total, count);
  EXPECT_GT(outcome.indexed, 0u);
  EXPECT_LT(outcome.indexed, count);
  EXPECT_EQ(fingerprints(), outcome.indexed);
  // This row has no file, so a prune would have removed it. After a cancelled scan it must stay.
  EXPECT_EQ(int_of("SELECT count(*) FROM notes WHERE id = 'old'"), 1);
  cancel = false;
  // Finished files kept their fingerprints, so the next scan takes up only the rest.
  EXPECT_EQ(scan().total, count - outcome.indexed);
}

// The first two filters reject a path if any part of it matches, so a file below .trash fails. The
// internal filter judges only the last name: "/r/assets" fails, but "/r/.trash/x.md" passes.
// Backslashes split parts as well, and letter case counts.
TEST(LibraryWalkFilters, Table) {
  const struct {
    const char* path;
    bool trash_assets, with_backup, internal;
  } cases[] = {
      {"/r/assets", true, true, true},
      {"/r/.trash/x.md", true, true, false},
      {"/r/Assets", false, false, false},
      {"/r/assets2", false, false, false},
      {"/r/asset", false, false, false},
      {"/r/.quillora-sync-backup", false, true, true},
      {"/r/.QUILLORA-SYNC-BACKUP", false, false, false},
      {"/r/_quillora_library", false, false, true},
      {"/r/_quillora_sync_v4", false, false, true},
      {"/r/_quillora_sync_v5", false, false, false},
      {"C:\\r\\assets\\x.md", true, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(component_rejected(c.path, WalkFilter::trash_and_assets), c.trash_assets) << c.path;
    EXPECT_EQ(component_rejected(c.path, WalkFilter::trash_assets_and_backup), c.with_backup) << c.path;
    EXPECT_EQ(component_rejected(c.path, WalkFilter::internal_dirs), c.internal) << c.path;
  }
}

// The root is not tested against the filter, so a walk may start in a folder named .trash. A
// rejected folder is neither reported nor entered, so "assets/inner" is missing too.
TEST(LibraryWalk, RootPassesAndRejectedFoldersAreNotEntered) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / ".trash";
  fs::create_directories(root / "assets" / "inner");
  fs::create_directories(root / "keep");
  std::ofstream(root / "keep" / "a.md") << "a";
  ASSERT_EQ(::mkfifo((root / "keep" / "pipe.md").c_str(), 0600), 0);
  fs::create_symlink(root / "keep", root / "link");
  fs::create_symlink(root / "keep" / "a.md", root / "file-link.md");
  // Each entry with its kind: folder "/", link "@", regular file "", other "?".
  std::vector<std::string> seen;
  LibraryWalk walk(root, WalkFilter::internal_dirs);
  while (auto item = walk.next())
    if (auto* e = std::get_if<WalkEntry>(&*item))
      seen.push_back(e->path.lexically_relative(root).string() +
                     (e->is_dir ? "/" : e->is_link ? "@" : e->is_regular ? "" : "?"));
  std::sort(seen.begin(), seen.end());
  // The root comes out as "." plus "/". Links are reported but not followed: nothing appears below
  // "link".
  EXPECT_EQ(seen, (std::vector<std::string>{"./", "file-link.md@", "keep/", "keep/a.md", "keep/pipe.md?", "link@"}));

  // Under the component filter nothing below a root named ".trash" passes.
  LibraryWalk components(root, WalkFilter::trash_and_assets);
  int count = 0;
  while (auto item = components.next()) count += std::holds_alternative<WalkEntry>(*item);
  // The one entry is the root. Each path below it contains ".trash" and fails.
  EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace quillora::index
