/*
 * Feeds hand-built notes to the health, graph, organizing and memory reports and checks the exact
 * figures and texts, without touching the disk. note() fills the derived fields with the corpus
 * helpers, so links and character counts follow from the content given. Many contents are padded
 * by filler() to land on one side of a length limit, so changing a number there can change the
 * expected result.
 */
#include <gtest/gtest.h>

#include "ai/knowledge/graph_report.h"
#include "ai/knowledge/knowledge_corpus.h"
#include "ai/knowledge/knowledge_health.h"
#include "ai/knowledge/memory_profile.h"
#include "ai/knowledge/organize_suggestions.h"
#include "ai/knowledge/query_terms.h"

namespace quillora::ai::knowledge {
namespace {

// Without rel the note sits at the top level as title plus ".md". The /lib/ path is only an
// identity for comparing notes; nothing is read from it.
CorpusNote note(std::string title, std::string content, std::string rel = "") {
  CorpusNote n;
  n.title = title;
  n.relative_path = rel.empty() ? title + ".md" : rel;
  n.path = "/lib/" + n.relative_path;
  n.content = std::move(content);
  n.plain_text = plain_text_of(n.content);
  n.links = extract_wiki_links(n.content);
  n.char_count = non_white_space_count(n.plain_text);
  return n;
}

std::string filler(int n) { return std::string(static_cast<std::size_t>(n), 'w'); }

TEST(KnowledgeHealth, ScoreTable) {
  // Ten notes: 3 isolated, 2 short, one duplicate group -> 100 - 8 - 6 - 4.
  std::vector<CorpusNote> ten;
  for (int i = 0; i < 7; ++i) {
    // The modulo closes the seven notes into a ring, n6 back to n0, so each has a link in and a
    // link out and none is isolated.
    const std::string next = "n" + std::to_string((i + 1) % 7);
    ten.push_back(note("n" + std::to_string(i), "[[" + next + "]] " + filler(60 + i)));
  }
  // This pair forms a duplicate group although its texts differ. The shorter titles in
  // LinksResolveToOneNamesake need the same opening text as well.
  ten.push_back(note("2024年度工作总结", filler(50) + "x"));
  ten.push_back(note("2024年度工作总结 副本", "short"));
  ten.push_back(note("solo", "tiny"));
  const Json h = knowledge_health(ten);
  // The isolated ones are the two 2024 notes and solo. Only "short" and "tiny" count as empty, as
  // the 51 characters of the first 2024 note are enough.
  EXPECT_EQ(h["isolated_notes"], 3);
  EXPECT_EQ(h["empty_notes"], 2);
  EXPECT_EQ(h["duplicate_groups"], 1);
  EXPECT_EQ(h["score"], 82);

  std::vector<CorpusNote> eight;
  for (int i = 0; i < 7; ++i) eight.push_back(note("m" + std::to_string(i), "[[m" + std::to_string((i + 1) % 7) + "]] " + filler(50)));
  eight.push_back(note("alone", filler(50)));
  // Both scores fit a weight of 28 on the isolated share: 28 * 3 / 10 = 8.4 gives 8 above, and 28
  // * 1 / 8 = 3.5 gives 4 here. The 50-character note costs nothing for its length.
  EXPECT_EQ(knowledge_health(eight)["score"], 96);  // 3.5 rounds to 4

  const Json empty = knowledge_health({});
  EXPECT_EQ(empty["score"], 100);
  EXPECT_EQ(empty["items"].size(), 1u);
  EXPECT_EQ(empty["items"][0]["title"], "还没有可体检的笔记");
}

TEST(KnowledgeHealth, LinksResolveToOneNamesake) {
  // All three links in A reach B once trimmed, case-folded and cut at the alias. C links only to
  // itself, and [[E]] matches two notes, so neither C, D nor any E counts as linked.
  std::vector<CorpusNote> notes{note("A", "[[B]] [[ b ]] [[B|x]]"), note("B", "body"), note("C", "[[C]]"),
                                note("D", "[[E]]"), note("E", "one", "x/E.md"), note("E", "two", "y/E.md")};
  const auto linked = linked_note_paths(notes);
  EXPECT_EQ(linked, (std::unordered_set<std::string>{"/lib/A.md", "/lib/B.md"}));
  const auto groups = find_duplicate_groups({note("项目计划", "same opening text"), note("项目计划副本", "same opening text")});
  EXPECT_EQ(groups.size(), 1u);
  EXPECT_TRUE(find_duplicate_groups({note("项目计划", "one text"), note("项目计划副本", "other text")}).empty());
}

TEST(GraphReport, EdgesListsAndSuggestions) {
  std::vector<CorpusNote> mutual{note("a", "[[B]] [[b]] [[a]] " + filler(100)), note("b", "[[a]] " + filler(100))};
  const Json r = graph_report(mutual);
  // [[B]] and [[b]] collapse into one edge and the self link [[a]] is dropped. The link back from
  // b is the second edge, so direction matters.
  EXPECT_EQ(r["total_edges"], 2);
  EXPECT_EQ(r["linked_notes"], 2);
  EXPECT_EQ(r["bridge_notes"].size(), 2u);
  EXPECT_EQ(r["suggested_links"].size(), 0u);
  EXPECT_EQ(r["overview"], "知识图谱已有基础连接，建议继续补齐孤立笔记和桥接笔记，让 AI 更容易跨主题找回内容。");  // ratio 1

  // Weak notes: 79 characters is short, 80 is not; unlinked notes always weak.
  std::vector<CorpusNote> weak{note("x", "[[y]] " + filler(74)), note("y", "[[x]] " + filler(75))};
  // The brackets and letter of [[y]] make 5 characters and the filler 74, with the space not
  // counted. The other note has 5 + 75 = 80.
  EXPECT_EQ(weak[0].char_count, 79u);
  const Json w = graph_report(weak);
  ASSERT_EQ(w["weak_notes"].size(), 1u);
  EXPECT_EQ(w["weak_notes"][0]["title"], "x");

  // Three shared terms: the longer note is the source.
  std::vector<CorpusNote> pair{note("短", "alpha beta gamma"), note("长", "alpha beta gamma " + filler(200))};
  const Json s = graph_report(pair);
  ASSERT_EQ(s["suggested_links"].size(), 1u);
  EXPECT_EQ(s["suggested_links"][0]["source_title"], "长");
  EXPECT_EQ(s["suggested_links"][0]["suggested_link"], "[[短]]");
  // The filler word occurs in one note only, so it is not among the shared terms.
  EXPECT_EQ(s["suggested_links"][0]["reason"], "共同语义线索：alpha、beta、gamma");
  EXPECT_EQ(graph_report({})["next_actions"], Json::array({"先建立 3-5 篇围绕同一主题的笔记，再用 [[双链]] 把它们连接起来。"}));
}

TEST(OrganizeSuggestions, RulesAndOrder) {
  // The first note already lies in a folder and gets only a tag. The other two are at the top
  // level and get a folder suggestion.
  std::vector<CorpusNote> notes{note("考研", "考研 资料", "学习笔记/考研.md"), note("会议", "会议 和 项目", "会议.md"),
                                note("m", "monkey", "m.md")};
  const Json s = organize_suggestions(notes);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& j : s) got.emplace_back(j["kind"], j["suggested_value"]);
  const std::vector<std::pair<std::string, std::string>> want{
      {"tag", "学习"}, {"tag", "项目"}, {"folder", "会议纪要"}, {"folder", "配置文件"}};
  EXPECT_EQ(got, want);
  // Six words go in but only four labels come back, in this order, so 项目 and 待办 are cut off.
  EXPECT_EQ(topic_labels("ai 同步 学习 写作 项目 待办"), (std::vector<std::string>{"AI", "同步", "学习", "写作"}));
}

TEST(MemoryProfile, StyleFoldersAndTopics) {
  // Each note has 261 characters, so the average is 261 and selects the middle style. The empty
  // corpus at the end falls into the quick-note style instead.
  std::vector<CorpusNote> notes{note("a", filler(261), "Alpha/x/a.md"), note("b", filler(261), "Alpha/b.md"),
                                note("c", filler(261), "笔记/c.md"), note("d", filler(261), "d.md")};
  const Json p = memory_profile(notes, 0);
  EXPECT_EQ(p["writing_style"], "偏中等长度记录，适合自动摘要、待办提取和主题聚合。");
  EXPECT_EQ(p["preferred_folders"], Json::array({"Alpha", "笔记"}));
  // 笔记 may be a preferred folder, as above, but must not be reported as a topic.
  for (const auto& t : p["recurring_topics"]) EXPECT_NE(t, "笔记");
  EXPECT_EQ(memory_profile({}, 0)["writing_style"], "偏快速记录，适合自动打标签、补充双链和后续复盘。");
}

}  // namespace
}  // namespace quillora::ai::knowledge
