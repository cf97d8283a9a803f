/*
 * Builds a link graph from the notes' titles and wiki links and turns it into a JSON report. Links
 * are resolved through lowercased titles into outgoing and backlink counts, which feed the hub,
 * bridge and weak rankings. A separate pass compares term sets of notes that have no edge between
 * them to suggest links. The overview and the next actions come last because they depend on the
 * totals, rankings and suggestions found before.
 */
#include "ai/knowledge/graph_report.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "ai/knowledge/knowledge_search.h"
#include "ai/knowledge/query_terms.h"
#include "core/text.h"

namespace quillora::ai::knowledge {
namespace {

constexpr std::string_view kHubReason = "这类笔记已经具备中心节点气质，适合作为主题目录、索引页或长期维护入口。";
constexpr std::string_view kBridgeReason = "它既引用别人，也被别人引用，适合承担跨主题解释和知识迁移。";
constexpr std::string_view kUnlinkedReason = "暂时没有双链连接，AI 很难从知识网络里主动找回它。";
constexpr std::string_view kShortReason = "内容较短，可以补充背景、结论或下一步行动，让它更适合检索和问答。";

}  // namespace

Json graph_report(const std::vector<CorpusNote>& notes) {
  const std::size_t n = notes.size();
  Json r = Json::object();
  // The empty report carries the same keys as the full one, and returning here keeps the edge
  // ratio below from dividing by zero.
  if (n == 0) {
    r["overview"] = "还没有可分析的笔记。先写几篇笔记，Quillora 才能建立知识图谱。";
    r["total_notes"] = 0;
    r["linked_notes"] = 0;
    r["isolated_notes"] = 0;
    r["total_edges"] = 0;
    r["hub_notes"] = Json::array();
    r["bridge_notes"] = Json::array();
    r["weak_notes"] = Json::array();
    r["suggested_links"] = Json::array();
    r["next_actions"] = Json::array({"先建立 3-5 篇围绕同一主题的笔记，再用 [[双链]] 把它们连接起来。"});
    return r;
  }
  std::vector<std::string> lower_titles(n);
  std::unordered_map<std::string, std::size_t> by_title;
  for (std::size_t i = 0; i < n; ++i) {
    lower_titles[i] = text::to_lower_full(notes[i].title);
    // When titles differ only in case or are equal, the last note wins, and links to that title
    // count for it alone.
    by_title[lower_titles[i]] = i;
  }
  std::vector<std::uint64_t> out_count(n, 0), back_count(n, 0);
  std::set<std::pair<std::size_t, std::size_t>> edges;
  std::size_t total_edges = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::unordered_set<std::size_t> counted;
    for (const auto& link : notes[i].links) {
      auto it = by_title.find(text::to_lower_full(link));
      // Skips links to unknown titles, links to the note itself and repeats of a target. A linking
      // twice to B therefore adds one outgoing link to A and one backlink to B.
      if (it == by_title.end() || it->second == i || !counted.insert(it->second).second) continue;
      const std::size_t j = it->second;
      ++out_count[i], ++back_count[j];
      // Pairs are stored smaller index first, the form the suggestion loop looks up with i < j.
      // Links in both directions give one pair here but add 2 to total_edges.
      edges.insert({std::min(i, j), std::max(i, j)});
      ++total_edges;
    }
  }
  std::size_t linked = 0;
  for (std::size_t i = 0; i < n; ++i) linked += (out_count[i] || back_count[i]) ? 1 : 0;

  auto node = [&](std::size_t i, std::string_view reason) {
    Json j = Json::object();
    j["title"] = notes[i].title;
    j["file_path"] = notes[i].path;
    j["outgoing_count"] = out_count[i];
    j["backlink_count"] = back_count[i];
    // The plain degree, whichever list the node appears in; bridges and weak notes are ranked by
    // other keys, so their scores may look out of order.
    j["score"] = out_count[i] + back_count[i];
    const auto& l = notes[i].links;
    j["links"] = std::vector<std::string>(l.begin(), l.begin() + std::min<std::size_t>(6, l.size()));
    j["reason"] = std::string(reason);
    return j;
  };
  // Filters the notes by `test`, sorts them by `key`, breaks ties by title and keeps the first
  // `keep` indices. Notes equal in both stay in input order because the sort is stable.
  auto ranked = [&](auto test, auto key, bool descending, std::size_t keep) {
    std::vector<std::size_t> idx;
    for (std::size_t i = 0; i < n; ++i)
      if (test(i)) idx.push_back(i);
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
      const auto ka = key(a), kb = key(b);
      if (ka != kb) return descending ? ka > kb : ka < kb;
      return notes[a].title < notes[b].title;
    });
    if (idx.size() > keep) idx.resize(keep);
    return idx;
  };
  const auto deg = [&](std::size_t i) { return out_count[i] + back_count[i]; };
  const auto hubs = ranked([&](std::size_t i) { return deg(i) > 0; }, deg, true, 6);
  // The smaller of the two counts weighs ten times, which favours balance: 3 out and 2 back score
  // 5 + 20 = 25, ahead of 9 out and 1 back with 10 + 10 = 20.
  const auto bridges = ranked([&](std::size_t i) { return out_count[i] > 0 && back_count[i] > 0; },
                              [&](std::size_t i) { return deg(i) + 10 * std::min(out_count[i], back_count[i]); }, true, 6);
  // The lowest key comes first, mixing links and length. An unlinked note of 800 characters has
  // key 10 and so ranks after a note with one link and only 40 characters.
  const auto weak = ranked([&](std::size_t i) { return deg(i) == 0 || notes[i].char_count <= 79; },
                           [&](std::size_t i) { return deg(i) + notes[i].char_count / 80; }, false, 8);
  Json hub_j = Json::array(), bridge_j = Json::array(), weak_j = Json::array();
  for (auto i : hubs) hub_j.push_back(node(i, kHubReason));
  for (auto i : bridges) bridge_j.push_back(node(i, kBridgeReason));
  // A note that is both unlinked and short gets the unlinked reason.
  for (auto i : weak) weak_j.push_back(node(i, deg(i) == 0 ? kUnlinkedReason : kShortReason));

  std::vector<std::unordered_set<std::string>> term_sets(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (auto& t : extract_terms(notes[i].title + " " + text::first_chars(notes[i].plain_text, 800))) term_sets[i].insert(std::move(t));
    // A note's own full title is no evidence of a shared subject, so it is removed from that
    // note's set.
    term_sets[i].erase(lower_titles[i]);
  }
  Json suggestions = Json::array();
  // Bounds the pairwise comparison to 100 * 99 / 2 = 4950 pairs; later notes still count in the
  // graph but get no suggestions.
  const std::size_t window = std::min<std::size_t>(n, 100);
  for (std::size_t i = 0; i < window && suggestions.size() < 12; ++i) {
    for (std::size_t j = i + 1; j < window && suggestions.size() < 12; ++j) {
      if (edges.contains({i, j})) continue;
      // Walks the smaller set and probes the larger one, which keeps the number of lookups down.
      const auto& small = term_sets[j].size() < term_sets[i].size() ? term_sets[j] : term_sets[i];
      const auto& other = &small == &term_sets[i] ? term_sets[j] : term_sets[i];
      std::vector<std::string> shared;
      for (const auto& t : small) {
        if (shared.size() >= 4) break;
        if (text::code_point_count(t) >= 2 && other.contains(t)) shared.push_back(t);
      }
      // Three shared terms are required, while the collection above stops at four, so each reason
      // names three or four.
      if (shared.size() < 3) continue;
      // The sets have no defined order; sorting gives the chosen terms a fixed order in the
      // reason.
      std::sort(shared.begin(), shared.end());
      // The note with more characters becomes the source that should receive the link; on a tie it
      // is the earlier one.
      const bool i_source = notes[i].char_count >= notes[j].char_count;
      const auto& src = notes[i_source ? i : j];
      const auto& dst = notes[i_source ? j : i];
      Json a = Json::object();
      a["source_title"] = src.title;
      a["target_title"] = dst.title;
      a["reason"] = "共同语义线索：" + join(shared, "、");
      a["suggested_link"] = "[[" + dst.title + "]]";
      suggestions.push_back(std::move(a));
    }
  }
  // Edges are counted per direction. Ten notes with 12 edges reach 1.2 and get the best overview
  // only if none is isolated; ten notes with 4 edges give 0.4 and count as loose.
  const double ratio = static_cast<double>(total_edges) / static_cast<double>(n);
  std::string overview;
  if (linked >= n && ratio >= 1.2)
    overview = "知识图谱连接状态很好，已经可以作为 AI 问答、语义搜索和主题洞察的结构底座。";
  else if (ratio < 0.5)
    overview = "知识图谱还比较松散，当前重点不是增加功能，而是把核心笔记用双链和主题索引连接起来。";
  else
    overview = "知识图谱已有基础连接，建议继续补齐孤立笔记和桥接笔记，让 AI 更容易跨主题找回内容。";
  const std::size_t isolated = n - linked;
  Json actions = Json::array();
  if (isolated > 0)
    actions.push_back("优先处理 " + std::to_string(isolated) + " 篇孤立笔记：给它们补 1-2 个 [[双链]]，或放入一个主题目录页。");
  if (!suggestions.empty())
    actions.push_back("先采纳前 " + std::to_string(std::min<std::size_t>(suggestions.size(), 5)) +
                      " 条建议双链，把相关笔记连成可追踪的知识路径。");
  if (!bridges.empty())
    actions.push_back("把桥接笔记整理成解释页：它们最适合承接“为什么相关”和“下一步看什么”。");
  else if (n >= 6)
    actions.push_back("当前缺少桥接笔记，可以新建一篇“主题总览”来串起多个相关主题。");
  if (!hubs.empty()) actions.push_back("把枢纽笔记固定为知识入口，后续 AI 问答和场景助手会更容易找到主线。");
  if (actions.empty()) actions.push_back("继续记录，并在每篇笔记末尾补一个“相关笔记”小节。");

  r["overview"] = overview;
  r["total_notes"] = n;
  r["linked_notes"] = linked;
  r["isolated_notes"] = isolated;
  r["total_edges"] = total_edges;
  r["hub_notes"] = std::move(hub_j);
  r["bridge_notes"] = std::move(bridge_j);
  r["weak_notes"] = std::move(weak_j);
  r["suggested_links"] = std::move(suggestions);
  r["next_actions"] = std::move(actions);
  return r;
}

}  // namespace quillora::ai::knowledge
