// A local map of what the notes hold on one topic: core and related notes,
// groups of material by fixed keywords, missing points and next steps.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "ai/knowledge/knowledge_search.h"
#include "core/json.h"

namespace quillora::ai::knowledge {

inline constexpr std::string_view kEmptyMapTopic = "请先输入一个主题";

struct TopicCluster {
  std::string title;
  std::size_t note_count = 0;
  std::vector<std::string> notes;
};

struct TopicMap {
  std::string topic;
  std::string overview;
  std::vector<KnowledgeSource> core_notes;
  std::vector<KnowledgeSource> related_notes;
  std::vector<TopicCluster> clusters;  // in the order of the keyword table
  std::vector<std::string> missing_points;
  std::vector<std::string> next_steps;
};
void to_json(Json& j, const TopicMap& m);

// `dir_text` is the searched folder as passed; the grouping text takes the
// path below it.
TopicMap topic_map(const std::filesystem::path& dir, const std::string& dir_text, const std::string& topic);

}  // namespace quillora::ai::knowledge
