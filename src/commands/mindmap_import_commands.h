// import_external_mind_map (Sync): the granted XMind or OPML file named by
// "sourcePath" and "sourceGrant" becomes a new map in the mind-map folder,
// laid out by the document builder from the file's outline (mindmap/mindmap_import).
#pragma once

#include <vector>

#include "bridge/command.h"

namespace quillora::commands::mindmap {

std::vector<bridge::CommandEntry> mindmap_import_commands();

}  // namespace quillora::commands::mindmap
