// A health score of a folder's notes with the isolated, short and possibly
// duplicated notes it found.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "ai/knowledge/knowledge_corpus.h"
#include "core/json.h"

namespace quillora::ai::knowledge {

// Paths of the notes that link to, or are linked by, exactly one other note.
std::unordered_set<std::string> linked_note_paths(const std::vector<CorpusNote>& notes);
// Groups of 2 to 6 titles sharing a duplicate key, in no defined order.
std::vector<std::vector<std::string>> find_duplicate_groups(const std::vector<CorpusNote>& notes);
Json knowledge_health(const std::vector<CorpusNote>& notes);

}  // namespace quillora::ai::knowledge
