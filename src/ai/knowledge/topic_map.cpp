/*
 * Builds a topic overview from one search of up to 8 hits. The hits are split by rank into core
 * and related notes, and separately sorted by keywords into clusters of titles. Fixed advice and a
 * summary sentence complete the map, which to_json writes out for the caller.
 */
#include "ai/knowledge/topic_map.h"

#include <array>
#include <initializer_list>

#include "core/text.h"

namespace quillora::ai::knowledge {
namespace {

struct Group {
  std::string_view name;
  std::initializer_list<std::string_view> keywords;  // empty: the topic, or the rest
};

}  // namespace

void to_json(Json& j, const TopicMap& m) {
  j = Json::object();
  j["topic"] = m.topic;
  j["overview"] = m.overview;
  Json core = Json::array(), related = Json::array(), clusters = Json::array();
  for (const auto& s : m.core_notes) core.push_back(Json(s));
  for (const auto& s : m.related_notes) related.push_back(Json(s));
  for (const auto& c : m.clusters) {
    Json cj = Json::object();
    cj["title"] = c.title;
    cj["note_count"] = c.note_count;
    cj["notes"] = c.notes;
    // These two lists are the same for every cluster and exist only in the JSON, not in
    // TopicCluster.
    cj["missing_points"] = Json::array({"补充定义、边界、例子和反例"});
    cj["next_steps"] = Json::array({"把这一组笔记链接到主题页"});
    clusters.push_back(std::move(cj));
  }
  j["core_notes"] = std::move(core);
  j["related_notes"] = std::move(related);
  j["clusters"] = std::move(clusters);
  j["missing_points"] = m.missing_points;
  j["next_steps"] = m.next_steps;
}

TopicMap topic_map(const std::filesystem::path& dir, const std::string& dir_text, const std::string& topic) {
  // Positions matter: the code below treats 0 to 2 as keyword groups, 3 as the topic group and 4
  // as the rest. Reordering or adding rows means changing those numbers too.
  static const std::array<Group, 5> groups{{
      {"问题与风险", {"问题", "bug", "错误"}},
      {"方案与行动", {"方案", "计划", "步骤"}},
      {"总结与结论", {"总结", "复盘", "结论"}},
      {"核心概念", {}},
      {"相关材料", {}},
  }};
  TopicMap m;
  m.topic = topic;
  const auto hits = search_knowledge(dir, topic, 8);
  // With 7 hits, the first 5 become core notes and the other 2 related ones.
  for (std::size_t i = 0; i < hits.size(); ++i) (i < 5 ? m.core_notes : m.related_notes).push_back(hits[i]);
  if (m.related_notes.size() > 8) m.related_notes.resize(8);

  const std::string lower_topic = text::to_lower_full(topic);
  std::array<std::vector<std::string>, 5> members;
  for (std::size_t i = 0; i < hits.size() && i < 16; ++i) {
    const auto& h = hits[i];
    const std::string t = text::to_lower_full(h.title + " " + h.snippet + " " + path_below(h.file_path, dir_text));
    std::size_t g = 0;
    // The first matching group wins, so a note with both "bug" and "计划" counts only under "问题与风险".
    for (; g < 3; ++g) {
      bool found = false;
      for (auto k : groups[g].keywords) found = found || t.find(k) != std::string::npos;
      if (found) break;
    }
    // Reaching 3 means that no keyword matched; the note stays there only if its text contains the
    // topic.
    if (g == 3 && t.find(lower_topic) == std::string::npos) g = 4;
    members[g].push_back(h.title);
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (members[g].empty()) continue;
    TopicCluster c;
    c.title = std::string(groups[g].name);
    // Counts the whole group, while `notes` lists at most 6 titles: 7 members give a count of 7
    // and 6 titles.
    c.note_count = members[g].size();
    c.notes.assign(members[g].begin(), members[g].begin() + std::min<std::size_t>(6, members[g].size()));
    m.clusters.push_back(std::move(c));
  }
  m.missing_points = {"这个主题的定义、边界和适用场景是否已经写清楚？", "有没有一篇总览笔记负责连接所有子主题？"};
  bool any_links = false;
  for (const auto& h : hits) any_links = any_links || !h.links.empty();
  // One hit with a link is enough to leave this point out; with no hits at all it is added.
  if (!any_links) m.missing_points.emplace_back("当前候选笔记之间缺少双链，图谱关系还不够稳定。");
  m.next_steps = {"新建或完善 [[" + topic + "]] 主题页", "把核心笔记互相链接，并补充每篇笔记的结论段",
                  "用严格问答检查：哪些结论已有来源，哪些还只是想法"};
  m.overview = hits.empty() ? "还没有找到和「" + topic + "」明显相关的笔记。"
                            : "已找到 " + std::to_string(hits.size()) + " 条相关来源，其中 " +
                                  std::to_string(std::min<std::size_t>(hits.size(), 5)) + " 条可作为核心材料。";
  return m;
}

}  // namespace quillora::ai::knowledge
