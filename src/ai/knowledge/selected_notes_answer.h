// Answers from the notes the user picked: every chosen file is resolved
// inside the notes root, read, scored and labelled; the best 16 become the
// sources of a grounded answer.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ai/knowledge/knowledge_answer.h"

namespace quillora::ai::knowledge {

inline constexpr std::string_view kNoNotesChosen = "请至少选择一篇笔记";
inline constexpr std::size_t kSelectedSources = 16;
inline constexpr std::size_t kSelectedWidth = 280;

// The title of a path as passed: its last component (either separator)
// without its last extension; a leading-dot name stays whole.
std::string selected_title(std::string_view path);

// `resolve` maps a path as passed to the file to read, or throws Error with
// the refusal; `root` is the notes root the scoring path is taken below.
KnowledgeAnswer selected_notes_answer(const std::vector<std::string>& paths, const std::string& trimmed_query,
                                      const std::function<std::filesystem::path(const std::string&)>& resolve,
                                      const std::filesystem::path& root, const AnswerEndpoint& endpoint);

}  // namespace quillora::ai::knowledge
