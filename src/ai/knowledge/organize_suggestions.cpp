/*
 * Builds tidying suggestions by plain substring tests on lower-cased note text.
 * organize_suggestions lower-cases every note once as a link candidate, then runs up to four
 * independent checks on each source note: link, folder, tags and split. The link check compares
 * the note's extracted terms with the candidates, while folder and tags share the string made by
 * topic_text. The results are sorted by a fixed confidence for each kind, cut to 24 and returned
 * as a JSON array.
 */
#include "ai/knowledge/organize_suggestions.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "ai/knowledge/knowledge_search.h"
#include "ai/knowledge/query_terms.h"
#include "core/text.h"

namespace quillora::ai::knowledge {
namespace {

struct Rule {
  std::string_view name;
  std::initializer_list<std::string_view> keywords;
};

// Keywords are compared with lower-cased text, so Latin ones must be written in lower case here. A
// text with "考研" and "计划" gets the labels "学习" and "项目".
const std::array<Rule, 6> kTopicClasses{{
    {"AI", {"ai", "deepseek", "知识库", "模型"}},
    {"同步", {"同步", "百度云", "网盘", "webdav", "onedrive"}},
    {"学习", {"学习", "复习", "课程", "考试", "考研", "考公"}},
    {"写作", {"写作", "脚本", "文案", "文章"}},
    {"项目", {"项目", "计划", "需求", "发布"}},
    {"待办", {"待办", "任务", "行动项", "todo"}},
}};

// Row order is priority: suggest_folder returns the first row that matches, so a text with both
// "复习" and "项目" goes to "学习笔记".
const std::array<Rule, 6> kFolderRules{{
    {"学习笔记", {"学习", "复习", "课程", "考研", "考公", "考试", "真题"}},
    {"会议纪要", {"会议", "纪要", "决议", "参会", "主持人"}},
    {"项目资料", {"项目", "计划", "需求", "发布", "网站", "版本"}},
    {"写作素材", {"写作", "脚本", "文案", "文章", "短视频"}},
    {"配置文件", {"配置", "api", "key", "同步", "百度云", "onedrive"}},
    {"生活记录", {"日记", "心情", "晨光", "旅行", "健康"}},
}};

bool any_in(const std::string& text, const Rule& rule) {
  return std::any_of(rule.keywords.begin(), rule.keywords.end(),
                     [&](std::string_view k) { return text.find(k) != std::string::npos; });
}

struct Suggestion {
  std::string kind, title, description, note_title, file_path, value;
  int confidence;
};

}  // namespace

std::string topic_text(const CorpusNote& n) {
  return text::to_lower_full(n.title + " " + n.relative_path + " " + n.plain_text);
}

std::vector<std::string> topic_labels(const std::string& t) {
  std::vector<std::string> labels;
  for (const auto& c : kTopicClasses) {
    if (labels.size() >= 4) break;
    if (any_in(t, c)) labels.emplace_back(c.name);
  }
  return labels;
}

std::optional<std::string> suggest_folder(const std::string& t) {
  for (const auto& r : kFolderRules)
    if (any_in(t, r)) return std::string(r.name);
  return std::nullopt;
}

std::optional<std::string> suggest_link_target(const CorpusNote& note, const std::vector<CorpusNote>& notes,
                                               const std::vector<std::string>& candidates) {
  std::vector<std::string> terms;
  // The terms come from the title and the first 80 characters of the body, and include the topic
  // expansions that extract_terms adds.
  for (auto& t : extract_terms(note.title + " " + text::first_chars(note.plain_text, 80)))
    if (text::code_point_count(t) >= 2) terms.push_back(std::move(t));
  std::size_t best_score = 0;
  const CorpusNote* best = nullptr;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    // The path identifies a note, which keeps it from being suggested as its own link target.
    if (notes[i].path == note.path) continue;
    std::size_t score = 0;
    for (const auto& t : terms) score += candidates[i].find(t) != std::string::npos ? 1 : 0;
    // A target needs at least two shared terms. On equal scores the later note wins, because the
    // comparison is >=.
    if (score >= 2 && score >= best_score) {
      best_score = score;
      best = &notes[i];
    }
  }
  if (!best) return std::nullopt;
  return "[[" + best->title + "]]";
}

Json organize_suggestions(const std::vector<CorpusNote>& notes) {
  // Each candidate is lower-cased once per call, not once per source note.
  std::vector<std::string> candidates;
  // Stays parallel to `notes`: suggest_link_target reads candidates[i] for notes[i].
  candidates.reserve(notes.size());
  for (const auto& n : notes) candidates.push_back(text::to_lower_full(n.title + " " + n.plain_text));
  std::vector<Suggestion> out;
  // Only the first 180 notes receive suggestions, but link targets are drawn from all of them.
  for (std::size_t i = 0; i < notes.size() && i < 180; ++i) {
    const auto& n = notes[i];
    const std::string t = topic_text(n);
    if (n.links.empty() && text::code_point_count(n.plain_text) >= 121) {
      if (auto target = suggest_link_target(n, notes, candidates))
        out.push_back({"link", "补充双链", "这篇笔记信息量不低，但还没有和其他笔记建立连接。", n.title, n.path, *target, 72});
    }
    // No move is proposed when the path already contains the folder's name.
    if (auto folder = suggest_folder(t); folder && n.relative_path.find(*folder) == std::string::npos)
      out.push_back({"folder", "建议移动到更清晰的目录", "根据标题和正文，这篇笔记可能更适合放入专门目录。", n.title, n.path,
                     *folder, 68});
    if (auto labels = topic_labels(t); !labels.empty())
      out.push_back({"tag", "建议补充标签", "标签能帮助数据库、看板和 AI 搜索更快聚合内容。", n.title, n.path,
                     join(labels, " / "), 76});
    std::size_t headings = 0;
    for (auto line : split_lines(n.content)) headings += heading_line(line) ? 1 : 0;
    if (headings >= 4 && n.char_count > 1800)
      out.push_back({"split", "长笔记可拆分", "这篇笔记已经比较长，可以拆成主题页和若干子笔记。", n.title, n.path,
                     "保留总览页，把章节拆成独立笔记", 70});
  }
  // The confidences put tags (76) before links (72), splits (70) and folders (68); being stable,
  // the sort keeps note order within a kind.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.confidence > b.confidence; });
  // Cutting after the sort drops the lowest confidences first.
  if (out.size() > 24) out.resize(24);
  Json arr = Json::array();
  for (const auto& s : out) {
    Json j = Json::object();
    j["kind"] = s.kind;
    j["title"] = s.title;
    j["description"] = s.description;
    j["note_title"] = s.note_title;
    j["file_path"] = s.file_path;
    j["suggested_value"] = s.value;
    j["confidence"] = s.confidence;
    arr.push_back(std::move(j));
  }
  return arr;
}

}  // namespace quillora::ai::knowledge
