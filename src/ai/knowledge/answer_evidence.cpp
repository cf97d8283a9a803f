/*
 * Rates how well a list of found sources supports an answer and formats that list as text, either
 * as context for the AI service or as a local answer. The rating uses counts of sources, distinct
 * notes and matched terms plus the best score; the formatters use the list as it stands. Both
 * number sources from 1 in list order, so [n] stands for sources[n - 1].
 */
#include "ai/knowledge/answer_evidence.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "ai/knowledge/knowledge_corpus.h"
#include "ai/knowledge/query_terms.h"
#include "core/text.h"

namespace quillora::ai::knowledge {

// The assessment is flattened: its fields sit beside query and answer, not in an object of their
// own.
void to_json(Json& j, const KnowledgeAnswer& a) {
  j = Json::object();
  j["query"] = a.query;
  j["answer"] = a.answer;
  Json sources = Json::array();
  for (const auto& s : a.sources) sources.push_back(Json(s));
  j["sources"] = std::move(sources);
  j["confidence"] = a.assessment.confidence;
  j["evidence_level"] = a.assessment.evidence_level;
  j["coverage"] = a.assessment.coverage;
  j["warnings"] = a.assessment.warnings;
}

EvidenceAssessment assess_evidence(std::string_view query, const std::vector<KnowledgeSource>& sources) {
  EvidenceAssessment out;
  const std::size_t n = sources.size();
  // Confidence stays 0 here, below the minimum of 8 that a non-empty list gets.
  if (n == 0) {
    out.evidence_level = "none";
    out.coverage = "未找到可引用来源。";
    out.warnings = {"没有来源时不会生成事实性结论。"};
    return out;
  }
  // At least 1, because t is the divisor below and a query may yield no terms.
  const std::size_t t = std::max<std::size_t>(extract_terms(query).size(), 1);
  std::set<std::string> notes, matched;
  double best = 0;
  for (const auto& s : sources) {
    notes.insert(s.note_id);
    matched.insert(s.matched_terms.begin(), s.matched_terms.end());
    if (!std::isnan(s.score)) best = std::max(best, s.score);
  }
  const std::size_t d = notes.size(), m = matched.size();
  // m is capped at t, so coverage cannot pass 100 when the sources report more terms than the
  // query has.
  const double c = std::round(static_cast<double>(std::min(m, t)) / static_cast<double>(t) * 100.0);
  double r = c * 0.25 + 2.0 * static_cast<double>(std::min<std::size_t>(n, 6)) +
             8.0 * static_cast<double>(std::min<std::size_t>(d, 4)) + std::min(best, 60.0);
  if (d == 1) r -= 10;
  if (m == 0) r -= 18;
  // The raw sum can be negative or above 100: one source with no matched term and score 0 gives 2
  // + 8 - 10 - 18 = -18, which becomes 8. Clamping before the cast keeps the value within uint8_t.
  out.confidence = static_cast<std::uint8_t>(std::clamp(std::round(r), 8.0, 96.0));
  const auto ns = std::to_string(n), ds = std::to_string(d), ms = std::to_string(m);
  // A single note can reach 75 with strong scores, but is still rated "medium" at best.
  if (out.confidence >= 75 && d >= 2) {
    out.evidence_level = "high";
    out.coverage = "找到 " + ns + " 条来源，覆盖 " + ds + " 个笔记，命中 " + ms + " 个关键线索，可用于形成结论。";
  } else if (out.confidence >= 52) {
    out.evidence_level = "medium";
    out.coverage = "找到 " + ns + " 条来源，覆盖 " + ds + " 个笔记，可回答主要问题，但部分细节仍需确认。";
  } else {
    out.evidence_level = "low";
    out.coverage = "只找到 " + ns + " 条弱相关来源，适合作为线索，不适合作为最终结论。";
  }
  // Warnings depend on the raw figures, not on the level, so a "high" rating can carry some too.
  if (d < 2) out.warnings.emplace_back("来源集中在单篇笔记，交叉验证不足。");
  if (best < 18) out.warnings.emplace_back("最高相关度偏低，回答应视为线索。");
  if (m == 0) out.warnings.emplace_back("没有明显关键词命中。");
  if (n < 3) out.warnings.emplace_back("可引用片段较少，建议补充更多笔记后再追问。");
  return out;
}

std::string whole_score(double score) {
  char buffer[64];
  // snprintf limits the text to 63 characters and terminates it, even for a huge score.
  std::snprintf(buffer, sizeof buffer, "%.0f", score);
  return buffer;
}

std::string source_location(const KnowledgeSource& s) {
  const std::string line = "第 " + std::to_string(s.line) + " 行";
  return s.heading ? *s.heading + " / " + line : line;
}

std::string build_source_context(const std::vector<KnowledgeSource>& sources) {
  std::string out;
  for (std::size_t k = 0; k < sources.size(); ++k) {
    const auto& s = sources[k];
    if (k) out += "\n---\n";
    out += "[" + std::to_string(k + 1) + "] 标题：" + s.title + "\n";
    out += "路径：" + s.file_path + "\n";
    out += "位置：" + source_location(s) + "\n";
    out += "相关度：" + whole_score(s.score) + "\n";
    out += "命中词：" + (s.matched_terms.empty() ? std::string("无") : join(s.matched_terms, "、")) + "\n";
    out += "相关片段：" + s.snippet + "\n";
    // The excerpt comes from the file while the snippet comes from the list, so an edit in between
    // can make them differ.
    out += "正文摘录：" + text::first_chars(read_note_text(std::filesystem::path(s.file_path)), kExcerptChars) + "\n";
  }
  return out;
}

std::string build_local_answer(const std::vector<KnowledgeSource>& sources) {
  std::string out =
      "## 结论\n当前没有可用的 AI 服务，我先按本地检索结果列出可能相关的来源线索；配置 DeepSeek "
      "后，可以基于这些来源生成完整回答。\n\n## 依据\n";
  // Sources beyond the fifth are left out without a note; an empty list still gives the full frame
  // of headings.
  for (std::size_t k = 0; k < sources.size() && k < kLocalAnswerSources; ++k) {
    const auto& s = sources[k];
    out += "- [" + std::to_string(k + 1) + "] " + s.title + "（" + source_location(s) + "，相关度 " +
           whole_score(s.score) + "）：" + s.snippet + "\n";
  }
  out += "\n## 仍需确认\n- 当前结果只是本地检索线索，还没有经过 AI 综合推理。\n- 如果需要正式结论，请配置 AI Key 后重新提问。\n";
  return out;
}

}  // namespace quillora::ai::knowledge
