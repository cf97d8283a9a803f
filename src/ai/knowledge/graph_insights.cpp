/*
 * Loads a folder's notes into entries and makes three passes over them, appending an insight only
 * when a pass finds something. The first collects notes without links, the second sorts notes into
 * fixed topics by keyword, and the third compares pairs of notes for shared title terms. Results
 * follow the order in which walk_notes delivers the notes, so where a limit applies the earlier
 * notes win.
 */
#include "ai/knowledge/graph_insights.h"

#include <array>
#include <initializer_list>
#include <vector>

#include "ai/knowledge/knowledge_corpus.h"
#include "ai/knowledge/query_terms.h"
#include "core/text.h"
#include "core/wiki_links.h"

namespace quillora::ai::knowledge {
namespace {

// `below` is the note's path below the folder, or its title when that path is empty; only the
// topic pass reads it.
struct Entry {
  std::string title, below, content;
};

Json insight(std::string title, std::string description, std::vector<std::string> notes,
             std::vector<std::string> links) {
  Json j = Json::object();
  j["title"] = std::move(title);
  j["description"] = std::move(description);
  j["note_titles"] = std::move(notes);
  j["suggested_links"] = std::move(links);
  return j;
}

}  // namespace

Json graph_insights(const std::filesystem::path& dir, const std::string& dir_text) {
  (void)dir_text;
  std::vector<Entry> entries;
  walk_notes(dir, NoteRule::knowledge, [&](NoteFile&& f) {
    entries.push_back({note_title(f.path), f.relative_text.empty() ? note_title(f.path) : f.relative_text,
                       read_note_text(f.path)});
  });
  Json out = Json::array();
  std::vector<std::string> isolated;
  for (const auto& e : entries) {
    if (isolated.size() >= 8) break;
    if (!wiki_links::has_links(e.content)) isolated.push_back(e.title);
  }
  if (!isolated.empty())
    out.push_back(insight("孤立笔记", "这些笔记暂时没有双链，可以优先补充关联，让知识库更容易被 AI 找回。", isolated, {}));

  struct Topic {
    std::string_view label;
    std::initializer_list<std::string_view> keywords;
  };
  static const std::array<Topic, 5> topics{{
      {"学习", {"学习", "复习", "课程", "考研", "考公", "考试"}},
      {"写作", {"写作", "脚本", "文章", "文案", "内容"}},
      {"同步", {"同步", "百度", "网盘", "onedrive", "webdav", "冲突"}},
      {"AI", {"ai", "知识库", "deepseek", "模型", "智能"}},
      {"项目", {"项目", "计划", "需求", "发布", "网站"}},
  }};
  std::array<std::vector<std::string>, 5> members;
  for (const auto& e : entries) {
    // Keywords are sought as substrings of lowercased text, so a keyword added to the table must
    // itself be lower case to match. Only the first 1200 characters of the content count.
    const std::string t = text::to_lower_full(e.title + "\n" + e.below + "\n" + text::first_chars(e.content, 1200));
    for (std::size_t i = 0; i < topics.size(); ++i)
      for (auto k : topics[i].keywords)
        if (t.find(k) != std::string::npos) {
          members[i].push_back(e.title);
          // One keyword is enough; stopping here keeps a note from being listed twice under the
          // same topic, though it may still join other topics.
          break;
        }
  }
  // Labels in byte order: AI, 写作, 同步, 学习, 项目.
  for (std::size_t i : {3, 1, 2, 0, 4}) {
    if (members[i].size() < 2) continue;
    std::vector<std::string> titles(members[i].begin(), members[i].begin() + std::min<std::size_t>(8, members[i].size()));
    const std::string label(topics[i].label);
    out.push_back(insight("主题簇：" + label, "这些笔记可能属于同一知识主题，适合建立目录页或互相双链。", titles,
                          {"[[" + label + "]]"}));
  }

  std::vector<std::string> suggestions;
  // Comparing every pair grows with the square of the count; 80 notes cap it at 80 * 79 / 2 = 3160
  // pairs.
  const std::size_t window = std::min<std::size_t>(entries.size(), 80);
  std::vector<std::string> pair_texts(window);
  for (std::size_t j = 0; j < window; ++j) pair_texts[j] = text::to_lower_full(entries[j].title + "\n" + entries[j].content);
  for (std::size_t i = 0; i < window && suggestions.size() < 8; ++i) {
    // The test runs one way: terms from the earlier note's title are looked up in the later note's
    // title and content, not the reverse.
    const auto terms = extract_terms(entries[i].title);
    for (std::size_t j = i + 1; j < window && suggestions.size() < 8; ++j) {
      int hits = 0;
      for (const auto& t : terms)
        if (text::code_point_count(t) >= 2 && pair_texts[j].find(t) != std::string::npos) ++hits;
      // Two different terms must hit. A title giving three usable terms, two of which occur in the
      // other note, makes a pair; a single match does not.
      if (hits >= 2) suggestions.push_back(entries[i].title + " ↔ " + entries[j].title);
    }
  }
  if (!suggestions.empty())
    out.push_back(insight("建议建立双链", "AI 根据标题和正文关键词发现了可能相关的笔记。", {}, suggestions));
  return out;
}

}  // namespace quillora::ai::knowledge
