/*
 * Answers a question from an explicit list of notes. Each path is resolved, read, checked as
 * UTF-8, scored with the shared keyword scorer and turned into a KnowledgeSource. The sources are
 * then ranked and cut, and only the remaining ones are assessed and passed to answer_over_sources.
 * One note that can't be resolved or read ends the whole call with an Error that names it.
 */
#include "ai/knowledge/selected_notes_answer.h"

#include <algorithm>
#include <cmath>

#include "ai/knowledge/knowledge_corpus.h"
#include "ai/knowledge/query_terms.h"
#include "core/error.h"
#include "core/text.h"

namespace quillora::ai::knowledge {

std::string selected_title(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // Neither name denotes a file, so the title is empty. Otherwise "a/b.tar.gz" gives "b.tar", and
  // ".env" stays ".env".
  if (name == ".." || name == ".") return {};
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

KnowledgeAnswer selected_notes_answer(const std::vector<std::string>& paths, const std::string& trimmed_query,
                                      const std::function<std::filesystem::path(const std::string&)>& resolve,
                                      const std::filesystem::path& root, const AnswerEndpoint& endpoint) {
  const std::vector<std::string> terms = extract_terms(trimmed_query);
  std::vector<KnowledgeSource> sources;
  for (const auto& raw : paths) {
    std::filesystem::path file;
    try {
      file = resolve(raw);
    } catch (const std::exception& e) {
      // Repeats the path as the user passed it, since resolution gave no file to name.
      throw Error("读取笔记失败 " + raw + ": " + e.what());
    }
    std::string error;
    auto bytes = read_regular_file(file, &error);
    if (bytes && !text::is_valid_utf8(*bytes)) {
      // Clearing the bytes sends invalid text through the same throw as a failed read.
      bytes.reset();
      error = "stream did not contain valid UTF-8";
    }
    if (!bytes) throw Error("读取笔记失败 " + raw + ": " + error);
    const std::string& content = *bytes;
    std::string path_text = raw;
    std::replace(path_text.begin(), path_text.end(), '\\', '/');
    const std::string title = selected_title(raw);
    // Computed from the path text alone, so folder names below the root count in scoring and those
    // above it don't.
    const std::string below = text::lossy_utf8(file.lexically_relative(root).string());
    const NoteScore score = score_note(title, below, content, trimmed_query, terms);
    SnippetInfo snip = build_snippet(content, trimmed_query, terms, kSelectedWidth);
    KnowledgeSource s;
    s.note_id = path_text;
    s.title = title;
    s.file_path = path_text;
    s.snippet = std::move(snip.snippet);
    s.heading = std::move(snip.heading);
    s.line = snip.line;
    s.matched_terms = find_matched_terms(title + "\n" + below + "\n" + content, trimmed_query, terms);
    s.links = extract_wiki_links(content);
    // The stored score is at least 1, and a NaN is replaced because the sort below needs
    // comparable values. Quality uses the raw score: 0.5 is stored as 1 and rated "weak", and
    // exactly 30 is "good".
    s.score = (std::isnan(score.score) || score.score < 1) ? 1.0 : score.score;
    s.quality = score.score > 30 ? "strong" : score.score > 10 ? "good" : "weak";
    s.match_reason = score.reasons.empty() ? std::string("用户指定") : join(score.reasons, "、", 4);
    sources.push_back(std::move(s));
  }
  // Notes with equal scores keep the order in which they were passed.
  std::stable_sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  if (sources.size() > kSelectedSources) sources.resize(kSelectedSources);
  KnowledgeAnswer out;
  out.query = trimmed_query;
  out.assessment = assess_evidence(trimmed_query, sources);
  const std::string intro = "你是 Quillora 的 AI 知识库助手。用户指定了 " + std::to_string(sources.size()) +
                            " 篇笔记，请只根据下面给出的笔记内容回答用户问题。";
  out.answer = answer_over_sources(intro, true, trimmed_query, sources, out.assessment, endpoint);
  // Moved last, because the assessment, the intro and the answer all read `sources`.
  out.sources = std::move(sources);
  return out;
}

}  // namespace quillora::ai::knowledge
