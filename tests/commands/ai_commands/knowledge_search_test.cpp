#include "ai/knowledge/knowledge_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "ai/knowledge/query_terms.h"
#include "support/json_members.h"
#include "support/temp_dir.h"

namespace quillora::ai::knowledge {
namespace {

namespace fs = std::filesystem;
using Terms = std::vector<std::string>;

struct SearchTest : ::testing::Test {
  testing::TempDir dir;
  fs::path root = dir / "学习";  // the folder's own name must give no hit
  void write(const std::string& rel, std::string_view bytes) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << bytes;
  }
};

TEST(BuildSnippet, WindowHeadingAndLine) {
  const std::string lead(99, 'a');  // with the blank, 100 characters precede the match
  const std::string content = lead + " needle  and\n\nmore   text";
  const auto s = build_snippet(content, "needle", extract_terms("needle"), 220);
  EXPECT_EQ(s.line, 1u);
  EXPECT_EQ(s.snippet, std::string(59, 'a') + " needle and more text");
  EXPECT_FALSE(s.heading);

  const auto h = build_snippet("intro\n# 背景\nsome needle\n## later", "needle", {"needle"}, 220);
  EXPECT_EQ(h.line, 3u);
  EXPECT_EQ(h.heading, "背景");
  EXPECT_EQ(build_snippet("## Head needle", "needle", {}, 220).heading, "Head needle");
  // No match: from the start, line 1.
  const auto none = build_snippet("plain words", "zzz", {"zzz"}, 220);
  EXPECT_EQ(none.line, 1u);
  EXPECT_EQ(none.snippet, "plain words");
}

TEST(FindMatchedTerms, QueryAsTypedThenTermsOnce) {
  EXPECT_EQ(find_matched_terms("about Vim here", " Vim ", extract_terms(" Vim ")), Terms{"Vim"});
  Terms many{"aa", "bb", "cc", "dd", "ee", "ff", "gg"};
  EXPECT_EQ(find_matched_terms("aa bb cc dd ee ff gg", "x", many).size(), 6u);
}

TEST_F(SearchTest, RanksScopesAndGrades) {
  write("周报模板.md", std::string(60, '.'));
  for (int i = 0; i < 30; ++i) write("many/n" + std::to_string(i) + ".md", "周报 " + std::string(50, 'x'));
  for (int i = 0; i < 3; ++i) write("work/w" + std::to_string(i) + ".md", "周报 " + std::string(50, 'y'));

  const auto hits = search_knowledge(root, "周报", 24);
  ASSERT_EQ(hits.size(), 24u);
  EXPECT_EQ(hits[0].title, "周报模板");
  EXPECT_EQ(hits[0].score, 141);
  EXPECT_EQ(hits[0].quality, "strong");
  EXPECT_EQ(hits[0].match_reason, "标题完整命中、路径命中、标题关键词命中、目录路径相关");
  EXPECT_EQ(hits[0].file_path, (root / "周报模板.md").string());
  EXPECT_EQ(hits[0].note_id, hits[0].file_path);
  const Json j = hits[0];
  EXPECT_EQ(testing::member_names(j), (Terms{"note_id", "title", "file_path", "snippet", "heading", "line",
                                             "matched_terms", "links", "score", "quality", "match_reason"}));

  // The scope applies before the cut: notes ranked below 24 are found.
  const auto scoped = knowledge_search(root, "周报", std::string("WORK"));
  EXPECT_EQ(scoped.size(), 3u);
  EXPECT_EQ(knowledge_search(root, "周报", std::nullopt).size(), 12u);
  // The library's own location (…/学习) gives no path hit.
  EXPECT_TRUE(search_knowledge(root, "学习", 24).empty());
}

// The search lower-cases each text of a note once for its score, snippet and
// matched terms; its records are those the parts give called one by one, on
// texts whose lower case changes lengths (İ, ẞ), depends on what follows (a
// final Σ at the end of a title, a path or a line) or meets headings, links
// and CRLF lines.
TEST_F(SearchTest, RecordsAreThoseOfThePartsCalledOneByOne) {
  const std::vector<std::pair<std::string, std::string>> notes{
      {"ΟΔΟΣ/ΛΟΓΟΣ.md", "# ΟΔΟΣ İstanbul\r\nΣ ΟΔΟΣ [[Link ΟΔΟΣ]] 明月ΣΑ\r\n" + std::string(50, 'x')},
      {"Ärger/STRASSE ẞ.md", "Straße ẞ İİ [[明月]] 春风]] text\n## 明月 春风 ΟΔΟΣ\nmore 明月春风"},
      {"plain.md", "明月 春风 明月\n\n" + std::string(1300, 'y') + " 明月"},
      {"ΣΣ.md", "ΣΣ 明月 σς ΟΔΟΣ\n# İ"},
      {"none.md", "nothing to see"},
  };
  for (const auto& [rel, content] : notes) write(rel, content);
  for (const char* query : {"明月 春风", "ΟΔΟΣ", "İstanbul ẞ", "[[link", "明月"}) {
    SCOPED_TRACE(query);
    const Terms terms = extract_terms(query);
    std::size_t expected = 0;
    for (const auto& [rel, content] : notes) {
      const std::string title = fs::path(rel).stem().string();
      if (score_note(title, rel, content, query, terms).score > 0) ++expected;
    }
    const auto hits = search_knowledge(root, query, 24);
    EXPECT_EQ(hits.size(), expected);
    for (const auto& hit : hits) {
      const std::string rel = fs::path(hit.file_path).lexically_relative(root).string();
      SCOPED_TRACE(rel);
      const auto note = std::find_if(notes.begin(), notes.end(), [&](const auto& n) { return n.first == rel; });
      ASSERT_NE(note, notes.end());
      const std::string& content = note->second;
      const std::string title = fs::path(rel).stem().string();
      const NoteScore score = score_note(title, rel, content, query, terms);
      const SnippetInfo snip = build_snippet(content, query, terms, 220);
      EXPECT_EQ(hit.title, title);
      EXPECT_EQ(hit.score, score.score);
      EXPECT_EQ(hit.match_reason, join(score.reasons, "、", 4));
      EXPECT_EQ(hit.snippet, snip.snippet);
      EXPECT_EQ(hit.heading, snip.heading);
      EXPECT_EQ(hit.line, snip.line);
      EXPECT_EQ(hit.matched_terms, find_matched_terms(title + "\n" + rel + "\n" + content, query, terms));
      EXPECT_EQ(hit.links, extract_wiki_links(content));
    }
  }
}

TEST(InScope, BackslashAndCase) {
  EXPECT_TRUE(in_scope("/n/Work/a.md", std::string("work")));
  EXPECT_TRUE(in_scope("/n/homework.md", std::string("Work")));
  EXPECT_TRUE(in_scope("/n/a/b/c.md", std::string("A\\B")));
  EXPECT_TRUE(in_scope("/x", std::string("  ")));
  EXPECT_FALSE(in_scope("/x", std::string("y")));
}

}  // namespace
}  // namespace quillora::ai::knowledge
