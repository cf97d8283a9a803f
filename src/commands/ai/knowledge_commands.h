// The knowledge base commands of the page, all asynchronous:
// ai_knowledge_search, ai_knowledge_answer, ai_ask_selected_notes,
// ai_build_embeddings, ai_vector_search, ai_source_writing, ai_topic_map,
// ai_graph_insights, ai_graph_ai_report, ai_knowledge_health,
// ai_organize_suggestions, ai_memory_profile, ai_record_snapshot,
// ai_get_growth_trend. No events.
//
// Each decodes its arguments first, then runs its own checks (blank
// question or topic, then a missing folder) and only then the path policy:
// folders and chosen files must lie inside the trusted notes root, and the
// embedding index and the snapshots take only the notes root itself, whose
// library their tables hold. Results keep the path texts as the page passed
// them.
#pragma once

#include <string_view>
#include <vector>

#include "bridge/command.h"

namespace quillora::commands::ai_commands {

inline constexpr std::string_view kNoDbState = "数据库状态不可用";
inline constexpr std::string_view kMissingDir = "笔记目录不存在";
inline constexpr std::string_view kEmbeddingRootOnly = "嵌入索引目录必须是当前笔记库";
inline constexpr std::string_view kSnapshotRootOnly = "知识快照目录必须是当前笔记库";
inline constexpr std::string_view kNoQueryVector = "查询嵌入生成失败";

std::vector<bridge::CommandEntry> ai_knowledge_commands();

}  // namespace quillora::commands::ai_commands
