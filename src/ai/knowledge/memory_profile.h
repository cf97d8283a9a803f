// The user's habits over a folder's notes: typical note length, recurring
// topic labels, top-level folders and terms, and when the profile was made.
#pragma once

#include <ctime>
#include <vector>

#include "ai/knowledge/knowledge_corpus.h"
#include "core/json.h"

namespace quillora::ai::knowledge {

// `now` is formatted in the local time zone.
Json memory_profile(const std::vector<CorpusNote>& notes, std::time_t now);

}  // namespace quillora::ai::knowledge
