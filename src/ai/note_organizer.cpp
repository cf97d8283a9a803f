/*
 * Finds a scenario by key and puts its title and outline to work. The outline goes only into the
 * model prompt, while the title also heads the locally built result and any reply that lacks a "##
 * " heading. Normalising a reply runs in stages over a vector of lines: unwrap an enclosing fence,
 * trim, pair up fence lines, rebuild with blank lines around headings, resize table separators,
 * then join. No state survives a call, and an unknown key falls back to the knowledge-note
 * scenario instead of failing.
 */
#include "ai/note_organizer.h"

#include <algorithm>
#include <vector>

#include "core/markdown_line.h"
#include "core/text.h"

namespace quillora::ai {
namespace {

// The views point at string literals, so titles and outlines handed out by the lookup functions
// stay valid for the life of the program.
struct Scenario {
  std::string_view key;
  std::string_view title;
  std::string_view outline;
};

constexpr Scenario kScenarios[] = {
    {"study", "AI 整理：学习笔记",
     "### 核心概念\n- 提炼最重要的知识点。\n\n### 易错点\n- 写出容易混淆或需要提醒的地方。\n\n### 例子\n- "
     "保留笔记中已有例子，没有就写“暂无”。\n\n### 复习问题\n- 用问题形式列出 3-5 个复习点。\n\n### 下一步\n- "
     "给出可执行的复习动作。"},
    {"daily", "AI 整理：日记复盘",
     "### 今天发生了什么\n- 按时间或事件列出。\n\n### 情绪与状态\n- 描述情绪，不做过度评价。\n\n### 收获\n- "
     "写出今天值得留下的经验。\n\n### 感谢\n- 写出值得感谢的人、事或瞬间。\n\n### 明日行动\n- 列出 1-3 个可执行动作。"},
    {"tasks", "AI 整理：待办清单",
     "### 摘要\n- 用 1-3 条概括当前任务状态。\n\n### 待办清单\n| 任务 | 优先级 | 截止时间 | 阻塞点 |\n| --- | --- | --- | "
     "--- |\n| 待确认 | 中 | 待确认 | 无 |\n\n### 今日优先\n- 只列最应该先做的 1-3 项。\n\n### 风险提醒\n- "
     "列出可能拖慢进度的问题。"},
    {"meeting", "AI 整理：会议纪要",
     "### 会议目标\n- 用 1-2 条写清本次会议要解决的问题。\n\n### 关键讨论\n- 按主题列出讨论要点。\n\n### 决策\n- "
     "只写已经明确的结论。\n\n### 行动项\n| 事项 | 负责人 | 截止时间 | 风险 |\n| --- | --- | --- | --- |\n| 待确认 | "
     "待确认 | 待确认 | 待确认 |\n\n### 风险与待确认\n- 列出还没有确定的问题。"},
    {"writing", "AI 整理：写作提纲",
     "### 主题\n- 写清文章要表达的核心观点。\n\n### 结构\n1. 开头：\n2. 主体：\n3. 结尾：\n\n### 可展开素材\n- "
     "只整理原文中已有素材。\n\n### 标题建议\n- 给出 3 个标题。"},
};

// Kept outside the table because it is the fallback: scenario_of returns it for a key the table
// lacks, "general" included.
constexpr Scenario kKnowledgeNote{
    "", "AI 整理：知识笔记",
    "### 摘要\n- 用 1-3 条概括这篇笔记。\n\n### 重点\n- 提炼关键观点，不要展开无关内容。\n\n### 行动项\n- "
    "列出可以继续做的事情。\n\n### 关联问题\n- 写出后续值得追问的问题。"};

const Scenario& scenario_of(std::string_view key) {
  for (const auto& s : kScenarios)
    if (s.key == key) return s;
  return kKnowledgeNote;
}

// Lines at "\n" (CR line ends normalised first); a final line feed starts no empty line.
std::vector<std::string> split_lines(std::string_view text) {
  std::string s(text);
  // "\r\n" must go first; replacing lone "\r" first would turn each pair into two line feeds and
  // add an empty line.
  markdown_line::replace_all(s, "\r\n", "\n");
  markdown_line::replace_all(s, "\r", "\n");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    lines.push_back(s.substr(start, end - start));
    // Without a final line feed this lands one past the size and ends the loop. "a\n\nb" gives
    // "a", "" and "b"; "a\n" gives only "a"; empty text gives no lines.
    start = end + 1;
  }
  return lines;
}

// Both outer bars are required, so "a | b" is treated as plain text.
bool is_table_row(std::string_view line) {
  const std::string t = text::trim_white_space(line);
  return t.size() >= 2 && t.front() == '|' && t.back() == '|' && std::count(t.begin(), t.end(), '|') >= 2;
}

// Counts the non-blank pieces between bars. "| a | b |" splits into "", " a ", " b " and "", which
// gives 2, so the outer bars add nothing.
std::size_t cell_count(std::string_view row) {
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = row.find('|', start);
    const std::string_view part = row.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    if (!text::trim_white_space(part).empty()) ++count;
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return count;
}

bool is_separator_row(std::string_view row) {
  std::string s(row);
  markdown_line::replace_all(s, " ", "");
  // An em dash is several bytes in UTF-8, so it has to become "-" before the byte-wise check
  // below. "| — | :-- |" is reduced to "|-|:--|" and passes.
  markdown_line::replace_all(s, "—", "-");
  return s.find_first_not_of("-:|") == std::string::npos;
}

// The mark must not be empty: the loop would then match forever while erasing nothing.
void strip_both_ends(std::string& s, std::string_view mark) {
  markdown_line::strip_repeated_prefix(s, mark);
  while (s.size() >= mark.size() && s.compare(s.size() - mark.size(), mark.size(), mark) == 0)
    s.erase(s.size() - mark.size());
}

// A bold label at the start of a line becomes a heading of its own.
std::vector<std::string> segments_of(const std::string& line) {
  if (line.starts_with("**")) {
    const std::size_t close = line.find("**", 2);
    if (close != std::string::npos) {
      // For "**重点：** 内容" the label is cut to "重点" and the result is "### 重点" followed by "内容".
      // Colons of both widths are removed here for labels that carry them inside the bold marks.
      std::string label = text::trim_white_space(std::string_view(line).substr(2, close - 2));
      strip_both_ends(label, ":");
      strip_both_ends(label, "：");
      label = text::trim_white_space(label);
      // The limit counts code points, not bytes, so Chinese and Latin labels are treated alike. A
      // longer bold opening is taken as emphasis in a sentence and the line stays whole.
      if (!label.empty() && text::code_point_count(label) <= 18) {
        std::vector<std::string> out{"### " + label};
        std::string rest = text::trim_white_space(std::string_view(line).substr(close + 2));
        // Handles a colon written after the closing marks, as in "**重点**：内容"; the trim that
        // follows removes space left behind it.
        markdown_line::strip_repeated_prefix(rest, ":");
        markdown_line::strip_repeated_prefix(rest, "：");
        rest = text::trim_white_space(rest);
        if (!rest.empty()) out.push_back(std::move(rest));
        return out;
      }
    }
  }
  return {line};
}

// Unwraps a reply whose trimmed text is one fenced block.
std::string unwrap_whole_fence(std::string_view text) {
  const std::string t = text::trim_white_space(text);
  if (!t.starts_with("```")) return std::string(text);
  const std::size_t first_end = t.find('\n');
  const std::size_t last_start = t.rfind('\n');
  // Covers a single line and a bare pair of fence lines. In the second case the length computed
  // below would wrap around, as last_start equals first_end.
  if (first_end == std::string::npos || first_end == last_start) return std::string(text);
  const std::string last = text::trim_white_space(std::string_view(t).substr(last_start + 1));
  if (!last.starts_with("```")) return std::string(text);
  // Cutting from the first line feed also drops a language tag on the opening fence line.
  const std::string inner = t.substr(first_end + 1, last_start - first_end - 1);
  // Only when no other fence line sits inside: then the fence encloses the whole reply.
  for (const auto& line : split_lines(inner))
    if (text::trim_white_space(line).starts_with("```")) return std::string(text);
  return inner;
}

}  // namespace

void to_json(Json& j, const OrganizedNote& n) { j = Json{{"scenario", n.scenario}, {"content", n.content}}; }

std::string_view scenario_title(std::string_view key) { return scenario_of(key).title; }
std::string_view scenario_template(std::string_view key) { return scenario_of(key).outline; }

// The title is inserted twice, in rule 1 and at the head of the fixed structure, and the two must
// agree. Several rules have a counterpart in normalize_organized_markdown, which adds a missing
// title, promotes bold labels and rebuilds separator rows when a reply ignores them.
std::string build_organize_prompt(std::string_view key, std::string_view text) {
  const std::string title(scenario_title(key));
  return "请把原始笔记整理成下面这种固定格式。\n\n输出规则：\n1. 第一行必须是 `## " + title +
         "`。\n2. 二级内容必须使用 `### 小标题`，不要使用 `**小标题**` 当标题。\n3. 列表统一使用 `- "
         "`，待办类表格必须使用标准 Markdown 表格。\n4. 表格前后各保留一个空行，表头分隔行必须是 `| --- | --- |` "
         "这种格式。\n5. 不要输出代码围栏，不要输出解释性前言，不要编造原文没有的信息。\n6. "
         "如果原文没有某一项，写“待确认”或“暂无”。\n\n固定结构：\n## " +
         title + "\n\n" + std::string(scenario_template(key)) + "\n\n原始笔记：\n" + std::string(text);
}

// Takes only the title from the scenario; the sections are written out here, with one layout for
// "tasks" and another for the other keys.
std::string organize_locally(std::string_view key, std::string_view text) {
  std::vector<std::string> kept;
  for (const auto& line : split_lines(text)) {
    std::string s = markdown_line::strip_markdown_line(line);
    if (text::code_point_count(s) >= 2) kept.push_back(std::move(s));
    // Tested after the push, so blank and one-character lines do not use up the six places. All
    // six are listed below, but only the first three form the summary.
    if (kept.size() == 6) break;
  }
  std::string summary;
  for (std::size_t i = 0; i < kept.size() && i < 3; ++i) {
    if (i) summary += ' ';
    summary += kept[i];
  }
  if (kept.empty()) summary = kThinNoteSummary;
  const std::string title(scenario_title(key));
  std::string out = "## " + title + "\n\n### 摘要\n- " + summary;
  if (key == "tasks") {
    out += "\n\n### 待办清单\n\n| 任务 | 优先级 | 截止时间 | 阻塞点 |\n| --- | --- | --- | --- |\n";
    for (const auto& line : kept) out += "| " + line + " | 中 | 待确认 | 待确认 |\n";
    out += "\n### 今日优先\n- 先处理最容易推进的一项\n\n### 风险提醒\n- 信息不完整时先补充背景\n";
  } else {
    out += "\n\n### 重点\n";
    for (const auto& line : kept) out += "- " + line + "\n";
    out += "\n### 行动项\n- 补充缺失背景\n- 建立相关双链\n- 提炼可执行事项\n";
  }
  return out;
}

std::string normalize_organized_markdown(std::string_view key, std::string_view text) {
  enum class Kind { blank, text, table };
  std::vector<std::string> raw = split_lines(unwrap_whole_fence(text));
  for (auto& line : raw) line = text::trim_white_space(line);

  // A fence line counts only when a later fence line closes it.
  std::vector<bool> fence(raw.size(), false);
  // Pairs fence lines in order, and jumping to j keeps a closing line from opening another pair.
  // With three fence lines the first two pair up and the third stays unmarked.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (!raw[i].starts_with("```")) continue;
    std::size_t j = i + 1;
    while (j < raw.size() && !raw[j].starts_with("```")) ++j;
    if (j < raw.size()) {
      fence[i] = fence[j] = true;
      i = j;
    }
  }

  std::vector<std::string> out;
  // Kind of the last line emitted; a heading counts as blank because an empty line is pushed after
  // it.
  Kind kind = Kind::blank;
  bool has_title = false;
  bool in_fence = false;
  auto last_blank = [&] { return out.empty() || text::trim_white_space(out.back()).empty(); };
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::string& line = raw[i];
    if (line.starts_with("```")) {
      if (fence[i]) in_fence = !in_fence;
      continue;  // an unclosed fence line goes alone
    }
    // Lines between a paired opening and closing fence are left out together with the fence lines.
    if (in_fence) continue;
    if (line.empty()) {
      // Runs of empty lines shrink to one. last_blank is also true for an empty vector, hence the
      // separate test; a leading empty line is trimmed at the end.
      if (out.empty() || !last_blank()) out.emplace_back();
      kind = Kind::blank;
      continue;
    }
    for (const auto& segment : segments_of(line)) {
      std::string s = markdown_line::normalize_markdown_line(segment);
      // Matches level one only, since "## " has no space after its first "#". "# 标题" becomes "##
      // 标题" and so counts as the title below.
      if (s.starts_with("# ")) {
        markdown_line::strip_repeated_prefix(s, "# ");
        s = "## " + text::trim_white_space(s);
      }
      if (s.starts_with("## ") || s.starts_with("### ")) {
        if (!last_blank()) out.emplace_back();
        if (s.starts_with("## ")) has_title = true;
        out.push_back(std::move(s));
        out.emplace_back();
        kind = Kind::blank;
        continue;
      }
      const bool row = is_table_row(s);
      // Markdown may read a row directly under text as part of that paragraph, so a blank line
      // goes between them. Rows that follow rows stay together.
      if (row && kind == Kind::text && !last_blank()) out.emplace_back();
      out.push_back(std::move(s));
      kind = row ? Kind::table : Kind::text;
    }
  }

  // Width of the latest row that was not rewritten as a separator. After "| a | b | c |", the row
  // "|—|—|" becomes "| --- | --- | --- |". Blank lines keep the count, while other text resets it
  // so that it cannot leak into a later table.
  std::size_t header_cells = 0;
  for (auto& line : out) {
    if (is_table_row(line)) {
      if (is_separator_row(line) && header_cells > 0) {
        std::string sep = "|";
        for (std::size_t c = 0; c < header_cells; ++c) sep += c ? "| --- " : " --- ";
        line = sep + "|";
      } else {
        header_cells = cell_count(line);
      }
    } else if (!text::trim_white_space(line).empty()) {
      header_cells = 0;
    }
  }

  // The key matters only here. An empty reply therefore comes out as the title line alone.
  if (!has_title) {
    out.insert(out.begin(), {"## " + std::string(scenario_title(key)), ""});
  }
  // An inserted title followed by a leading empty line yields three line feeds in a row. The loop
  // below repeats because one pass over a long run can still leave three.
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) joined += '\n';
    joined += out[i];
  }
  while (joined.find("\n\n\n") != std::string::npos) markdown_line::replace_all(joined, "\n\n\n", "\n\n");
  return text::trim_white_space(joined);
}

}  // namespace quillora::ai
