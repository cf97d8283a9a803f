// The mind-map file commands (mindmap/map_files): create_mind_map,
// read_mind_map, write_mind_map, list_mind_maps and import_mind_map, all
// Sync-mode.
#pragma once

#include <vector>

#include "bridge/command.h"

namespace quillora::commands::mindmap {

std::vector<bridge::CommandEntry> mindmap_commands();

}  // namespace quillora::commands::mindmap
