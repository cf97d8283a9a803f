/*
 * Checks how retrieved note sources are graded as evidence and turned into text. One test feeds
 * hand-made sources to assess_evidence and compares confidence, level, warnings and coverage. The
 * other builds the context block for a model and the local answer used without one, with one
 * source whose file exists and one whose file does not. Expected strings are compared literally,
 * so wording, order and line breaks are part of the contract.
 */
#include "ai/knowledge/answer_evidence.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace quillora::ai::knowledge {
namespace {

using Terms = std::vector<std::string>;

// The path points to a folder that should not exist, so a source has no readable text unless a
// test sets file_path itself.
KnowledgeSource source(std::string id, Terms matched, double score) {
  KnowledgeSource s;
  s.note_id = id;
  s.title = id;
  s.file_path = "/nowhere/" + id;
  s.matched_terms = std::move(matched);
  s.score = score;
  return s;
}

TEST(AssessEvidence, WorkedExamples) {
  // Queries with 3, 4 and 5 terms: "aa bb" -> aa, aa bb, bb.
  const struct {
    const char* name;
    std::string query;
    std::vector<KnowledgeSource> sources;
    int confidence;
    const char* level;
    Terms warnings;
  } cases[] = {
      {"one weak", "aa bb", {source("a", {"aa"}, 20)}, 28, "low",
       {"来源集中在单篇笔记，交叉验证不足。", "可引用片段较少，建议补充更多笔记后再追问。"}},
      {"four from two", "aa bb cc",  // aa, aa bb cc, bb, cc
       {source("a", {"aa"}, 30), source("a", {"bb"}, 10), source("b", {}, 5), source("b", {}, 5)}, 67, "medium", {}},
      {"two unmatched", "aa bb", {source("a", {}, 10), source("b", {}, 10)}, 12, "low",
       {"最高相关度偏低，回答应视为线索。", "没有明显关键词命中。", "可引用片段较少，建议补充更多笔记后再追问。"}},
      {"very weak floor", "aa bb", {source("a", {}, 0)}, 8, "low",
       {"来源集中在单篇笔记，交叉验证不足。", "最高相关度偏低，回答应视为线索。", "没有明显关键词命中。",
        "可引用片段较少，建议补充更多笔记后再追问。"}},
  };
  for (const auto& c : cases) {
    const auto a = assess_evidence(c.query, c.sources);
    EXPECT_EQ(a.confidence, c.confidence) << c.name;
    EXPECT_EQ(a.evidence_level, c.level) << c.name;
    EXPECT_EQ(a.warnings, c.warnings) << c.name;
  }
  std::vector<KnowledgeSource> eight;
  // i % 5 gives eight notes but only five distinct terms, t0 to t4, which is why the coverage text
  // below names 8 notes and 5 clues.
  for (int i = 0; i < 8; ++i) eight.push_back(source("n" + std::to_string(i), {"t" + std::to_string(i % 5)}, 120));
  const auto high = assess_evidence("a1 b2 c3 d4", eight);  // 5 terms
  EXPECT_EQ(high.confidence, 96);
  EXPECT_EQ(high.coverage, "找到 8 条来源，覆盖 8 个笔记，命中 5 个关键线索，可用于形成结论。");

  // Six strong sources from one note reach only "medium": repeated hits in a single note do not
  // replace breadth.
  std::vector<KnowledgeSource> same(6, source("x", {"aa"}, 100));
  EXPECT_EQ(assess_evidence("aa", same).evidence_level, "medium");
  const auto none = assess_evidence("q", {});
  EXPECT_EQ(none.confidence, 0);
  EXPECT_EQ(none.evidence_level, "none");
  EXPECT_EQ(none.coverage, "未找到可引用来源。");
}

TEST(SourceContext, BlocksExcerptsAndLocalAnswer) {
  testing::TempDir dir;
  std::string long_text;
  // Each character takes three bytes, so the expected excerpt of 1800 characters is 5400 bytes
  // long. A limit counted in bytes would fail here.
  for (int i = 0; i < 5000; ++i) long_text += "字";
  std::ofstream(dir / "a.md", std::ios::binary) << long_text;
  // Together with 37.5 below this fixes the rounding: 36.5 prints as 36 and 37.5 as 38, so halves
  // go to the even number.
  auto a = source("a", {}, 36.5);
  a.file_path = (dir / "a.md").string();
  a.line = 12;
  auto b = source("gone", {"x", "y"}, 37.5);
  b.heading = "背景";
  b.line = 3;
  const std::string ctx = build_source_context({a, b});
  EXPECT_NE(ctx.find("位置：第 12 行\n相关度：36\n命中词：无\n"), std::string::npos);
  EXPECT_NE(ctx.find("正文摘录：" + long_text.substr(0, 1800 * 3) + "\n\n---\n[2] 标题：gone\n"), std::string::npos);
  EXPECT_NE(ctx.find("位置：背景 / 第 3 行\n相关度：38\n命中词：x、y\n"), std::string::npos);
  // The second source's file cannot be read, which leaves its excerpt empty without dropping the
  // block or failing the call.
  EXPECT_TRUE(ctx.ends_with("正文摘录：\n"));
  EXPECT_EQ(build_source_context({}), "");

  // Seven equal sources show the cap: the local answer lists five and no sixth.
  std::vector<KnowledgeSource> seven(7, b);
  const std::string local = build_local_answer(seven);
  EXPECT_TRUE(local.starts_with("## 结论\n"));
  EXPECT_NE(local.find("- [5] gone（背景 / 第 3 行，相关度 38）："), std::string::npos);
  EXPECT_EQ(local.find("- [6]"), std::string::npos);
  EXPECT_TRUE(local.ends_with("- 如果需要正式结论，请配置 AI Key 后重新提问。\n"));
}

}  // namespace
}  // namespace quillora::ai::knowledge
