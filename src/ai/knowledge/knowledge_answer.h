// Grounded answers from the notes folder: up to eight retrieved sources, the
// evidence assessment, and one chat request whose prompt carries the
// assessment, the citation rules and the numbered source context; the local
// answer when no endpoint resolves, a fixed notice when nothing is found.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ai/ai_endpoint.h"
#include "ai/chat_request.h"
#include "ai/knowledge/answer_evidence.h"

namespace quillora::ai::knowledge {

inline constexpr std::string_view kEmptyQuestion = "请输入要询问的问题";
inline constexpr std::string_view kNotFoundNotice =
    "我没有在当前笔记库中找到足够相关的内容。可以先确认笔记是否已经保存，或换一个更具体的问题再试。";
inline constexpr std::string_view kAnswerSystem = "你是一个严谨的个人知识库问答助手，必须基于来源回答，并保留引用编号。";
inline constexpr std::size_t kAnswerSources = 8;

// The endpoint of one call: resolve() gives nullopt when none can be
// resolved (the reason is dropped); chat() sends one request and throws the
// request's error.
struct AnswerEndpoint {
  std::function<std::optional<ai::AiClient>()> resolve;
  std::function<std::string(const ai::AiClient&, std::vector<ai::ChatMessage>)> chat;
};

// The warnings joined with "；", or "无".
std::string warnings_text(const EvidenceAssessment& a);
// The user prompt; `intro` is its first line.
std::string grounded_prompt(std::string_view intro, bool corner_quotes, const EvidenceAssessment& a,
                            std::string_view query, std::string_view context);

// Sources in, the answer decided: local without endpoint, the reply unchanged.
std::string answer_over_sources(std::string_view intro, bool corner_quotes, std::string_view query,
                                const std::vector<KnowledgeSource>& sources, const EvidenceAssessment& a,
                                const AnswerEndpoint& endpoint);

KnowledgeAnswer knowledge_answer(const std::filesystem::path& dir, const std::string& trimmed_query,
                                 const AnswerEndpoint& endpoint);

}  // namespace quillora::ai::knowledge
