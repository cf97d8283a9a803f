/*
 * Pins the text that the note organizer's pure string functions produce, by calling them directly
 * with literal input. One test covers the scenario titles, templates and the prompt built from
 * them, the next the outline made locally, and the last the clean-up that brings a reply into the
 * same heading layout. The tests share no state, and the expected strings are mostly byte-exact,
 * so a wording change in the organizer has to be repeated here.
 */
#include "ai/note_organizer.h"

#include <gtest/gtest.h>

namespace quillora::ai {
namespace {

TEST(NoteOrganizerTest, ScenariosAndPrompt) {
  EXPECT_EQ(scenario_title("study"), "AI 整理：学习笔记");
  // Scenario ids match by exact case: "Study" gets the general title rather than the study one.
  EXPECT_EQ(scenario_title("Study"), "AI 整理：知识笔记");
  EXPECT_EQ(scenario_title("general"), "AI 整理：知识笔记");
  EXPECT_TRUE(scenario_template("tasks").starts_with("### 摘要\n- 用 1-3 条概括当前任务状态。"));
  const std::string prompt = build_organize_prompt("daily", "原文");
  EXPECT_TRUE(prompt.starts_with("请把原始笔记整理成下面这种固定格式。\n\n输出规则：\n1. 第一行必须是 `## AI 整理：日记复盘`。"));
  // Only both ends of the prompt are pinned, so the rules after the first can change freely, but
  // the note must stay last, behind the template.
  EXPECT_TRUE(prompt.ends_with("\n\n固定结构：\n## AI 整理：日记复盘\n\n" + std::string(scenario_template("daily")) +
                               "\n\n原始笔记：\n原文"));
}

TEST(NoteOrganizerTest, LocalOutline) {
  // One-letter lines are too short to count, so both are dropped: the summary falls back to its
  // placeholder and the points stay empty.
  EXPECT_EQ(organize_locally("general", "a\nb"),
            "## AI 整理：知识笔记\n\n### 摘要\n- 这篇笔记内容较少，可以继续补充。\n\n### 重点\n\n### 行动项\n- 补充缺失背景\n- "
            "建立相关双链\n- 提炼可执行事项\n");
  const std::string eight = "# 一一\n- 二二\n三三\n四四\r\n五五\n六六\n七七\n八八";
  const std::string knowledge = organize_locally("daily", eight);
  EXPECT_TRUE(knowledge.starts_with("## AI 整理：日记复盘\n\n### 摘要\n- 一一 二二 三三\n\n### 重点\n- 一一\n- 二二\n"));
  // Of the eight lines, the first three form the summary and the first six the points; the seventh
  // must appear nowhere.
  EXPECT_NE(knowledge.find("- 六六\n\n### 行动项"), std::string::npos);
  EXPECT_EQ(knowledge.find("七七"), std::string::npos);
  EXPECT_EQ(organize_locally("tasks", "买菜\n写报告"),
            "## AI 整理：待办清单\n\n### 摘要\n- 买菜 写报告\n\n### 待办清单\n\n| 任务 | 优先级 | 截止时间 | 阻塞点 |\n| --- | --- | "
            "--- | --- |\n| 买菜 | 中 | 待确认 | 待确认 |\n| 写报告 | 中 | 待确认 | 待确认 |\n\n### 今日优先\n- "
            "先处理最容易推进的一项\n\n### 风险提醒\n- 信息不完整时先补充背景\n");
}

TEST(NoteOrganizerTest, Normaliser) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Each input isolates one rule, and the order of steps shows in some: the two-cell separator is
  // widened to its three-cell header, and a short bold label becomes a heading while a
  // 19-character one stays text.
  const Case cases[] = {
      {"title added", "text", "## AI 整理：知识笔记\n\ntext"},
      {"first-level heading becomes the title", "# 标题\nx", "## 标题\n\nx"},
      {"bold label with a full-width colon", "## T\n**要点：** 内容", "## T\n\n### 要点\n\n内容"},
      {"long bold label stays one line", "## T\n**一二三四五六七八九十一二三四五六七八九** x",
       "## T\n\n**一二三四五六七八九十一二三四五六七八九** x"},
      {"separator as wide as its header", "## T\n| a | b | c |\n|:--|--:|\n| 1 | 2 | 3 |",
       "## T\n\n| a | b | c |\n| --- | --- | --- |\n| 1 | 2 | 3 |"},
      {"blank line before a table after text, none after", "## T\ntext\n| a | b |\n| - | - |\nafter",
       "## T\n\ntext\n\n| a | b |\n| --- | --- |\nafter"},
      {"runs of blank lines fold", "## T\n\n\n\na\n\n\n\nb\n\n", "## T\n\na\n\nb"},
      {"fenced block inside is dropped", "## T\n```\ncode\n```\nafter", "## T\n\nafter"},
      {"reply fenced as a whole is unwrapped", "```markdown\n## T\n- a\n```", "## T\n\n- a"},
      {"an unclosed fence drops only its line", "## T\n```\nkept", "## T\n\nkept"},
      {"empty reply", "", "## AI 整理：知识笔记"},
      {"star bullets become dashes", "## T\n* a\n*   b", "## T\n\n- a\n- b"},
      {"fourth-level heading is text", "## T\n#### d", "## T\n\n#### d"},
      {"em dash separator", "## T\n| a | b |\n| —— | —— |", "## T\n\n| a | b |\n| --- | --- |"},
  };
  // The row's name is printed on failure, since all rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(normalize_organized_markdown("general", c.in), c.out) << c.name;
}

}  // namespace
}  // namespace quillora::ai
