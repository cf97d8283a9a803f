// Observations on how the notes of a folder hang together: notes without
// wiki links, groups sharing one of five fixed topics, and pairs whose
// titles and texts share terms. Computed locally from the files.
#pragma once

#include <filesystem>
#include <string>

#include "core/json.h"

namespace quillora::ai::knowledge {

// A JSON array of 0 to 7 insights. The topic text takes the path below
// `dir_text` (the folder as passed).
Json graph_insights(const std::filesystem::path& dir, const std::string& dir_text);

}  // namespace quillora::ai::knowledge
