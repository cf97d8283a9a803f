// What the grounded answers share: the KnowledgeAnswer record, the local
// evidence assessment of a source list, the numbered source context sent to
// the AI endpoint and the local answer used when there is no endpoint.
// None of them changes the list, writes anything or fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai/knowledge/knowledge_search.h"
#include "core/json.h"

namespace quillora::ai::knowledge {

struct EvidenceAssessment {
  std::string evidence_level;
  std::string coverage;
  std::vector<std::string> warnings;
  std::uint8_t confidence = 0;
};

struct KnowledgeAnswer {
  std::string query;
  std::string answer;
  std::vector<KnowledgeSource> sources;
  EvidenceAssessment assessment;
};
void to_json(Json& j, const KnowledgeAnswer& a);

inline constexpr std::size_t kExcerptChars = 1800;
inline constexpr std::size_t kLocalAnswerSources = 5;

EvidenceAssessment assess_evidence(std::string_view query, const std::vector<KnowledgeSource>& sources);
// "%.0f": the nearest whole number, halves to the even neighbour.
std::string whole_score(double score);
// "heading / 第 N 行" or "第 N 行".
std::string source_location(const KnowledgeSource& s);
// Seven lines per source, numbered from 1, joined with "\n---\n"; each file
// is read afresh for its first 1800 characters.
std::string build_source_context(const std::vector<KnowledgeSource>& sources);
std::string build_local_answer(const std::vector<KnowledgeSource>& sources);

}  // namespace quillora::ai::knowledge
