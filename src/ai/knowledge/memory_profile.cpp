/*
 * Sums up a corpus as a JSON profile of writing habits. memory_profile makes one pass over the
 * notes, counting labels, top-level folders and terms in ordered maps, and ranked cuts each map to
 * its most frequent keys. The average note length picks one of three style sentences, while the
 * ignored patterns are fixed text.
 */
#include "ai/knowledge/memory_profile.h"

#include <algorithm>
#include <map>
#include <set>

#include "ai/knowledge/organize_suggestions.h"
#include "ai/knowledge/query_terms.h"
#include "core/text.h"

namespace quillora::ai::knowledge {
namespace {

std::vector<std::string> ranked(const std::map<std::string, std::size_t>& counts, std::size_t n) {
  std::vector<std::pair<std::string, std::size_t>> items(counts.begin(), counts.end());  // byte order
  // The map delivers keys in byte order and the stable sort keeps it for ties: a=1, b=3, c=1 cut
  // to 2 gives b, a.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < items.size() && i < n; ++i) out.push_back(items[i].first);
  return out;
}

}  // namespace

Json memory_profile(const std::vector<CorpusNote>& notes, std::time_t now) {
  std::size_t sum = 0;
  std::map<std::string, std::size_t> tags, folders, topics;
  static const std::set<std::string> stop{"一个", "这个", "那个", "笔记", "记录"};
  for (const auto& n : notes) {
    sum += n.char_count;
    for (const auto& l : topic_labels(topic_text(n))) ++tags[l];
    // "work/a.md" gives "work". A note directly under the root has no slash, so its whole file
    // name comes back and the ".md" test below drops it.
    const std::string first = n.relative_path.substr(0, n.relative_path.find('/'));
    if (!first.empty() && !first.ends_with(".md")) ++folders[first];
    for (const auto& t : extract_terms(n.title + " " + text::first_chars(n.plain_text, 260)))
      if (text::code_point_count(t) >= 2 && !stop.contains(t)) ++topics[t];
  }
  // Integer division, so the first style covers averages up to 260; an empty corpus gets 0 and the
  // same style.
  const std::size_t average = notes.empty() ? 0 : sum / notes.size();
  std::string style = average < 261   ? "偏快速记录，适合自动打标签、补充双链和后续复盘。"
                      : average <= 900 ? "偏中等长度记录，适合自动摘要、待办提取和主题聚合。"
                                       : "偏长文档和深度整理，适合摘要、结构化提纲和来源写作。";
  std::tm tm{};
  // The stamp is in local time.
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", &tm);
  Json j = Json::object();
  j["writing_style"] = style;
  j["preferred_tags"] = ranked(tags, 8);
  j["preferred_folders"] = ranked(folders, 6);
  j["recurring_topics"] = ranked(topics, 10);
  j["ignored_patterns"] = Json::array({"不把 API Key、密码、个人隐私作为可公开内容", "不主动覆盖用户原文，只给整理建议"});
  j["updated_at"] = std::string(stamp);
  return j;
}

}  // namespace quillora::ai::knowledge
