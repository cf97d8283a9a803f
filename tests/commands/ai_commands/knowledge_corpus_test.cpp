/*
 * Checks which files under a notes root count as notes, and what is read from them. Three rules
 * are compared on one tree: the knowledge walk, the embedding collection and the snapshot count,
 * which differ in extension case and blank notes. The other tests cover the depth limit, the
 * fields derived for a corpus record, and the reader that refuses links and FIFOs. All use a
 * temporary folder whose notes root is a subfolder, which leaves room beside it for files that
 * must stay out.
 */
#include "ai/knowledge/knowledge_corpus.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "ai/knowledge/embedding_index.h"
#include "ai/knowledge/knowledge_snapshots.h"
#include "support/temp_dir.h"

namespace quillora::ai::knowledge {
namespace {

namespace fs = std::filesystem;

struct CorpusTest : ::testing::Test {
  testing::TempDir dir;
  // Built from dir, so it has to be declared after it. The folder itself first exists once write()
  // has created it.
  fs::path root = dir / "notes";
  void write(const std::string& rel, std::string_view bytes) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << bytes;
  }
  std::vector<std::string> knowledge() const {
    std::vector<std::string> rels;
    for (const auto& f : walk_knowledge_notes(root)) rels.push_back(f.relative_text);
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(rels.begin(), rels.end());
    return rels;
  }
  std::vector<std::string> embedding() const {
    std::vector<std::string> rels;
    for (const auto& n : collect_embedding_notes(root)) rels.push_back(n.rel_path);
    std::sort(rels.begin(), rels.end());
    return rels;
  }
};

TEST_F(CorpusTest, ThreeRulesOverOneWalk) {
  write("a.md", "x");
  write("Note.MD", "x");
  write("plan.markdown", "x");
  // To std::filesystem this name is all stem and has no extension, so it is not a note.
  write(".md", "x");
  write("a.b.md", "x");
  write(".trash/t.md", "x");
  write("x.trash/k.md", "x");
  write("sub/old.trash.md", "x");
  write("blank.md", " \n ");
  // On POSIX a backslash is an ordinary character in a name and must not be turned into a
  // separator.
  write("back\\slash.md", "x");
  fs::create_symlink(root / "a.md", root / "link.md");
  fs::create_directories(dir / "outside");
  std::ofstream(dir / "outside" / "o.md") << "x";
  fs::create_directory_symlink(dir / "outside", root / "linked");
  ::mkfifo((root / "fifo.md").c_str(), 0600);

  // Left out are Note.MD for its case, plan.markdown, the bare .md, the .trash folder, both
  // symlinks and the FIFO.
  EXPECT_EQ(knowledge(), (std::vector<std::string>{"a.b.md", "a.md", "back\\slash.md", "blank.md", "sub/old.trash.md",
                                                   "x.trash/k.md"}));
  // The embedding rule folds the extension's case, looks at components only
  // and leaves blank notes out.
  EXPECT_EQ(embedding(), (std::vector<std::string>{"Note.MD", "a.b.md", "a.md", "back\\slash.md", "sub/old.trash.md",
                                                   "x.trash/k.md"}));
  // The snapshot rule drops paths through a ".trash" folder, not names that
  // merely hold the text; a FIFO is no regular file.
  const auto counts = count_snapshot_notes(root);
  EXPECT_EQ(counts.total_notes, 6u);  // a, a.b, back\slash, blank, sub/old.trash, x.trash/k
}

TEST_F(CorpusTest, DepthSixteenIsTheLastLevelRead) {
  std::string deep;
  // Fifteen folders make in.md the 16th path component, which is still read. out.md lies one
  // folder deeper, as the 17th, and is not.
  for (int i = 0; i < 15; ++i) deep += "d/";
  write(deep + "in.md", "x");
  write(deep + "d/out.md", "x");
  const auto rels = knowledge();
  ASSERT_EQ(rels.size(), 1u);
  EXPECT_TRUE(rels[0].ends_with("in.md"));
}

TEST_F(CorpusTest, CorpusRecordsAndFileRoot) {
  write("Work/a.md", "# Title\r\n\r\n- item **bold**\r\n> quote\r\n[[Link|alias]]");
  // These bytes are not valid UTF-8. The note keeps its record but has empty content and a count
  // of 0, so one bad file does not fail the load.
  write("bad.md", std::string("\xff\xfe", 2));
  auto notes = load_knowledge_corpus(root);
  std::sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.title < b.title; });
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].title, "a");
  EXPECT_EQ(notes[0].relative_path, "Work/a.md");
  EXPECT_EQ(notes[0].path, (root / "Work" / "a.md").string());
  // Markers for heading, list, bold and quote go and line breaks become single spaces, but the
  // wiki link stays raw. Only the links field drops the alias.
  EXPECT_EQ(notes[0].plain_text, "Title item bold quote [[Link|alias]]");
  EXPECT_EQ(notes[0].links, std::vector<std::string>{"Link"});
  EXPECT_EQ(notes[1].content, "");
  EXPECT_EQ(notes[1].char_count, 0u);
  EXPECT_EQ(plain_text_of("# Title\r\n\r\n- item **bold**\r\n> quote"), "Title item bold quote");
  // 5 + 4 + 4 + 5 letters; the three spaces are not counted.
  EXPECT_EQ(non_white_space_count("Title item bold quote"), 18u);

  // A root that is itself a file yields that one file, with an empty relative path.
  const auto single = walk_knowledge_notes(root / "Work" / "a.md");
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].relative_text, "");
}

TEST_F(CorpusTest, SafeReadRefusesLinksAndFifos) {
  write("a.md", "text");
  fs::create_symlink(root / "a.md", root / "l.md");
  ::mkfifo((root / "f.md").c_str(), 0600);
  EXPECT_EQ(read_regular_file(root / "a.md"), "text");
  std::string error;
  // The link's target is a readable note inside the same root, so the refusal is for being a link,
  // not for where it leads.
  EXPECT_FALSE(read_regular_file(root / "l.md", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(read_regular_file(root / "f.md"));  // returns at once
  // A missing file reads as empty text here, so a caller cannot tell it from an empty note.
  EXPECT_EQ(read_note_text(root / "missing.md"), "");
}

}  // namespace
}  // namespace quillora::ai::knowledge
