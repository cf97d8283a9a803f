// Tidying steps for the notes of a folder from fixed local rules: a link for
// a well-filled unlinked note, a clearer folder, topic tags and a split.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ai/knowledge/knowledge_corpus.h"
#include "core/json.h"

namespace quillora::ai::knowledge {

// The note's lower-cased "title relative_path plain_text".
std::string topic_text(const CorpusNote& note);
// Labels of the topic keyword classes the text matches, in class order, at most 4.
std::vector<std::string> topic_labels(const std::string& lowered_topic_text);
std::optional<std::string> suggest_folder(const std::string& lowered_topic_text);
// `candidates[i]` is the lower-cased "title plain_text" of notes[i].
std::optional<std::string> suggest_link_target(const CorpusNote& note, const std::vector<CorpusNote>& notes,
                                               const std::vector<std::string>& candidates);
Json organize_suggestions(const std::vector<CorpusNote>& notes);

}  // namespace quillora::ai::knowledge
