/*
 * Builds a JSON health report from a loaded corpus, without touching the disk. knowledge_health
 * gets the connected notes from linked_note_paths and the look-alike titles from
 * find_duplicate_groups, counts the short notes itself, and turns the three into a score and a
 * list of issues. The issues show only the first few titles in corpus order, while the reported
 * counts cover the whole corpus. Notes are told apart by path.
 */
#include "ai/knowledge/knowledge_health.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "ai/links/link_targets.h"
#include "ai/knowledge/query_terms.h"
#include "core/markdown_line.h"
#include "core/text.h"

namespace quillora::ai::knowledge {
namespace {

Json issue(std::string level, std::string title, std::string description, std::vector<std::string> notes,
           std::string action) {
  Json j = Json::object();
  j["level"] = std::move(level);
  j["title"] = std::move(title);
  j["description"] = std::move(description);
  j["note_titles"] = std::move(notes);
  j["action"] = std::move(action);
  return j;
}

}  // namespace

// One link marks both ends: if A links to the only note titled B, the paths of A and B both enter
// the set. A title held by two notes is ambiguous, so a link to it marks neither end. The map
// stores pointers into notes, which therefore must not change during the call.
std::unordered_set<std::string> linked_note_paths(const std::vector<CorpusNote>& notes) {
  std::unordered_map<std::string, std::vector<const CorpusNote*>> by_title;
  for (const auto& n : notes) by_title[text::to_lower_full(n.title)].push_back(&n);
  std::unordered_set<std::string> linked;
  for (const auto& s : notes) {
    // For "work/plan" the lookup uses "plan"; without a slash, npos + 1 wraps to 0 and the whole
    // key is used. The map's keys are lower-cased, so a target matches only in lower case.
    for (const auto& t : links::wiki_link_targets(s.content)) {
      // A key with folders names notes whose title is its last part.
      auto it = by_title.find(t.substr(t.rfind('/') + 1));
      if (it == by_title.end() || it->second.size() != 1 || it->second.front()->path == s.path) continue;
      const CorpusNote& target = *it->second.front();
      // The lookup saw only the last part of the key, so a key with folders must also fit the
      // note's path.
      if (t.find('/') != std::string::npos &&
          !links::key_names_note(t, text::to_lower_full(target.title), links::note_path_key(target.path)))
        continue;
      linked.insert(s.path);
      linked.insert(target.path);
    }
  }
  return linked;
}

// Groups titles by a key made from the title, or from the opening text when little of the title is
// left. Normalized titles "meetingnotes1" and "meetingnotes2" are both cut to "meetingnot" and
// meet in one group. A note titled "笔记" has nothing left, so the first 24 code points of its plain
// text become the key.
std::vector<std::vector<std::string>> find_duplicate_groups(const std::vector<CorpusNote>& notes) {
  std::unordered_map<std::string, std::vector<std::string>> groups;
  std::vector<std::string> order;
  for (const auto& n : notes) {
    std::u32string kept;
    for (char32_t c : text::to_u32(n.title))
      if (is_term_char(c)) kept.push_back(c);
    std::string norm = text::to_lower_full(text::to_utf8(kept));
    // The longer words go before "笔记"; the other way round, "今日笔记" would leave "今日" behind.
    for (std::string_view w : {"快速记录", "今日笔记", "日记", "笔记", "副本"}) markdown_line::replace_all(norm, w, "");
    const std::string key =
        text::code_point_count(norm) < 6 ? text::first_chars(n.plain_text, 24) : text::first_chars(norm, 10);
    // Very short keys are dropped, so notes with neither a usable title nor text do not form a
    // group.
    if (text::code_point_count(key) < 4) continue;
    auto& list = groups[key];
    // The hash map has no stable order, so first appearances are recorded here and the groups come
    // out in corpus order.
    if (list.empty()) order.push_back(key);
    list.push_back(n.title);
  }
  std::vector<std::vector<std::string>> out;
  for (const auto& key : order) {
    const auto& list = groups[key];
    if (list.size() < 2) continue;
    out.emplace_back(list.begin(), list.begin() + std::min<std::size_t>(6, list.size()));
  }
  return out;
}

Json knowledge_health(const std::vector<CorpusNote>& notes) {
  const std::size_t total = notes.size();
  const auto linked = linked_note_paths(notes);
  const std::size_t linked_count = linked.size();
  // The comparison keeps the unsigned subtraction from wrapping around.
  const std::size_t isolated = total > linked_count ? total - linked_count : 0;
  std::size_t empty = 0;
  // The same limit of 40 selects short_titles below, so the two must change together.
  for (const auto& n : notes) empty += text::code_point_count(n.plain_text) < 40 ? 1 : 0;
  const auto groups = find_duplicate_groups(notes);

  Json items = Json::array();
  if (total == 0)
    items.push_back(issue("warning", "还没有可体检的笔记", "先写几篇笔记，再让 AI 检查知识库结构。", {}, "新建笔记或导入 Markdown 文件"));
  std::vector<std::string> iso_titles, short_titles;
  for (const auto& n : notes) {
    if (iso_titles.size() < 6 && !linked.contains(n.path)) iso_titles.push_back(n.title);
    if (short_titles.size() < 6 && text::code_point_count(n.plain_text) < 40) short_titles.push_back(n.title);
  }
  // The list stops at 6 titles, so a size of 6 means at least six isolated notes and raises the
  // level to warning.
  if (!iso_titles.empty())
    items.push_back(issue(iso_titles.size() == 6 ? "warning" : "info", "存在孤立笔记",
                          "这些笔记还没有双链，后续问答和图谱会少一层上下文。", iso_titles, "为核心概念补充 [[双链]] 或加入主题页"));
  if (!short_titles.empty())
    items.push_back(issue("warning", "存在内容过少的笔记", "标题存在，但正文太少，AI 很难从中提取可靠信息。", short_titles,
                          "补充背景、结论、行动项或删除测试笔记"));
  for (std::size_t g = 0; g < groups.size() && g < 3; ++g)
    items.push_back(issue("info", "可能存在重复主题", "这些笔记标题或开头内容相似，可以考虑合并或建立互链。", groups[g],
                          "合并重复内容，或保留一篇作为目录页"));

  // The divisor 1 avoids dividing by zero, so an empty corpus has no penalty and scores 100 beside
  // its warning.
  const double d = total == 0 ? 1.0 : static_cast<double>(total);
  // With 10 notes, 5 isolated, 2 short and 1 duplicate group, the penalty is 14 + 6 + 4 = 24 and
  // the score 76. The terms reach at most 28, 28 and 24, so the score does not fall below 20.
  const double penalty = std::round(static_cast<double>(isolated) / d * 28.0) +
                         std::round(static_cast<double>(empty) / d * 28.0) +
                         4.0 * static_cast<double>(std::min<std::size_t>(groups.size(), 6));
  Json r = Json::object();
  r["score"] = static_cast<std::uint8_t>(std::clamp(100.0 - penalty, 0.0, 100.0));
  r["total_notes"] = total;
  r["linked_notes"] = linked_count;
  r["isolated_notes"] = isolated;
  r["empty_notes"] = empty;
  r["duplicate_groups"] = groups.size();
  r["items"] = std::move(items);
  return r;
}

}  // namespace quillora::ai::knowledge
