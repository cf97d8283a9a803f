/*
 * Writes a cited text on a topic from notes found by search_knowledge. source_writing first
 * assembles a local text from the snippets, then asks the chat endpoint, if one resolves, and
 * replaces the local text with the reply. With no sources it returns a fixed notice and never
 * contacts the endpoint.
 */
#include "ai/knowledge/source_writing.h"

#include "ai/ai_endpoint.h"
#include "core/text.h"

namespace quillora::ai::knowledge {

void to_json(Json& j, const SourceWriting& w) {
  j = Json::object();
  j["title"] = w.title;
  j["content"] = w.content;
  Json sources = Json::array();
  for (const auto& s : w.sources) sources.push_back(Json(s));
  j["sources"] = std::move(sources);
  j["assumptions"] = w.assumptions;
}

std::string build_local_writing(std::string_view topic, std::string_view purpose,
                                const std::vector<KnowledgeSource>& sources) {
  std::string out = "## 来源写作：" + std::string(topic) + "\n\n**用途：** " + std::string(purpose) + "\n\n### 核心说明\n";
  // Only the first five sources are quoted, but the list below names them all under the same
  // numbers: with 8 sources, bullets [1] to [5] and entries [1] to [8].
  for (std::size_t i = 0; i < sources.size() && i < 5; ++i)
    out += "- " + text::first_chars(sources[i].snippet, 120) + "。[" + std::to_string(i + 1) + "]\n";
  out += "\n### 待确认\n- 上述内容只来自当前笔记库，缺少外部资料验证的部分请继续补充来源。\n\n### 来源\n";
  for (std::size_t i = 0; i < sources.size(); ++i)
    out += "- [" + std::to_string(i + 1) + "] " + sources[i].title + "（第 " + std::to_string(sources[i].line) + " 行）\n";
  return out;
}

SourceWriting source_writing(const std::filesystem::path& dir, const std::string& topic,
                             const std::optional<std::string>& purpose_arg, const AnswerEndpoint& endpoint) {
  SourceWriting out;
  out.title = "来源写作：" + topic;
  out.sources = search_knowledge(dir, topic, kAnswerSources);
  if (out.sources.empty()) {
    out.content = "## 来源写作：" + topic + "\n\n当前笔记库中没有找到足够来源。建议先补充资料，再生成正式内容。";
    out.assumptions = {"没有足够来源，未生成正式结论。"};
    return out;
  }
  // The default applies only when no purpose was passed; an empty string is kept as it is.
  const std::string purpose = purpose_arg ? *purpose_arg : std::string(kDefaultPurpose);
  const std::string context = build_source_context(out.sources);
  // Set before the request, so `content` already holds a usable text if the chat call throws.
  out.content = build_local_writing(topic, purpose, out.sources);
  if (auto client = endpoint.resolve()) {
    std::string prompt = "请基于下面的笔记来源写作，主题：" + topic + "\n用途：" + purpose +
                         "\n\n规则：\n1. 只能使用来源中的信息，不要编造。\n2. 每个关键结论后保留来源编号，如 "
                         "[1]。\n3. 证据不足时写“待确认”。\n4. 输出规范 Markdown，不要代码围栏。\n\n来源：\n" +
                         context;
    try {
      // The assignment happens only after chat returns, so an AiError leaves the local text whole.
      // Other exceptions, and those from resolve above, reach the caller.
      out.content = endpoint.chat(*client, {{"system", "你是严格来源写作助手，只能基于给定来源写作并保留引用。"},
                                            {"user", std::move(prompt)}});
    } catch (const ai::AiError&) {
      // the local text stands
    }
  }
  out.assumptions = {"如果来源不足，结果会保留“待确认”提示。"};
  return out;
}

}  // namespace quillora::ai::knowledge
