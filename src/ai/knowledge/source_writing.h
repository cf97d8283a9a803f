// Writing on a topic from the user's own notes only: up to eight retrieved
// sources, one chat request under citation rules, and a text assembled from
// the source snippets when no endpoint resolves or the request fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai/knowledge/knowledge_answer.h"
#include "core/json.h"

namespace quillora::ai::knowledge {

inline constexpr std::string_view kEmptyTopic = "请先输入写作主题";
inline constexpr std::string_view kDefaultPurpose = "写成一段清晰、有出处的说明";

struct SourceWriting {
  std::string title;
  std::string content;
  std::vector<KnowledgeSource> sources;
  std::vector<std::string> assumptions;
};
void to_json(Json& j, const SourceWriting& w);

std::string build_local_writing(std::string_view topic, std::string_view purpose,
                                const std::vector<KnowledgeSource>& sources);

SourceWriting source_writing(const std::filesystem::path& dir, const std::string& topic,
                             const std::optional<std::string>& purpose, const AnswerEndpoint& endpoint);

}  // namespace quillora::ai::knowledge
