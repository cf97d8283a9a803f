// The link graph of a folder's notes: counts of linked and isolated notes
// and edges, hub, bridge and weak notes, up to twelve links between unlinked
// notes that share terms, an overview and next actions.
#pragma once

#include <filesystem>
#include <vector>

#include "ai/knowledge/knowledge_corpus.h"
#include "core/json.h"

namespace quillora::ai::knowledge {

Json graph_report(const std::vector<CorpusNote>& notes);

}  // namespace quillora::ai::knowledge
