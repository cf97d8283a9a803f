/*
 * Answers a question from the notes folder by retrieving sources, assessing them and passing both
 * to a chat endpoint. knowledge_answer drives the sequence and answer_over_sources picks between
 * the endpoint and a local answer. The assessment is returned to the caller and also written into
 * the prompt, so the model sees the same confidence and warnings.
 */
#include "ai/knowledge/knowledge_answer.h"

#include "ai/chat_request.h"

namespace quillora::ai::knowledge {

std::string warnings_text(const EvidenceAssessment& a) {
  return a.warnings.empty() ? std::string("无") : join(a.warnings, "；");
}

std::string grounded_prompt(std::string_view intro, bool corner_quotes, const EvidenceAssessment& a,
                            std::string_view query, std::string_view context) {
  // The quote style affects only the phrases quoted inside the rules; headings and numbering stay
  // the same for both styles.
  const std::string open = corner_quotes ? "「" : "“";
  const std::string close = corner_quotes ? "」" : "”";
  std::string p(intro);
  p += "\n当前证据评估：可信度 " + std::to_string(a.confidence) + "%，证据等级 " + a.evidence_level + "，覆盖情况：" +
       a.coverage + "，风险提示：" + warnings_text(a) + "。";
  p += "\n要求：\n1. 不要编造笔记中没有的信息。";
  p += "\n2. 每个事实性判断都必须标注来源编号，例如 [1]、[2]；没有来源支撑的内容只能放到" + open + "仍需确认" + close + "。";
  p += "\n3. 如果证据等级是 low 或 none，请不要硬答，必须明确说" + open + "当前笔记中没有足够证据" + close + "。";
  p += "\n4. 输出固定 Markdown 结构：\n## 结论\n## 依据\n## 仍需确认\n5. 回答要简洁、有条理，适合个人知识库回顾。\n\n用户问题：";
  p += query;
  p += "\n\n笔记来源：\n";
  // The context comes last, after the rules and the question. Its source numbers are what the
  // citations asked for in rule 2 refer to.
  p += context;
  return p;
}

std::string answer_over_sources(std::string_view intro, bool corner_quotes, std::string_view query,
                                const std::vector<KnowledgeSource>& sources, const EvidenceAssessment& a,
                                const AnswerEndpoint& endpoint) {
  const auto client = endpoint.resolve();
  // Without a client no prompt is built and no request is sent; the answer is made from the
  // sources alone.
  if (!client) return build_local_answer(sources);
  const std::string prompt = grounded_prompt(intro, corner_quotes, a, query, build_source_context(sources));
  // An error thrown by the request passes through to the caller; it does not fall back to the
  // local answer.
  return endpoint.chat(*client, {{"system", std::string(kAnswerSystem)}, {"user", prompt}});
}

KnowledgeAnswer knowledge_answer(const std::filesystem::path& dir, const std::string& trimmed_query,
                                 const AnswerEndpoint& endpoint) {
  KnowledgeAnswer out;
  out.query = trimmed_query;
  out.sources = search_knowledge(dir, trimmed_query, kAnswerSources);
  out.assessment = assess_evidence(trimmed_query, out.sources);
  // Returns before the endpoint is resolved, so a question without sources costs no request. The
  // assessment is already filled in at this point.
  if (out.sources.empty()) {
    out.answer = std::string(kNotFoundNotice);
    return out;
  }
  out.answer = answer_over_sources("你是 Quillora 的 AI 知识库助手。请只根据下面给出的笔记片段回答用户问题。", false,
                                   trimmed_query, out.sources, out.assessment, endpoint);
  return out;
}

}  // namespace quillora::ai::knowledge
