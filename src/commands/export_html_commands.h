// bulk_export_html {filePaths, exportDir, targetGrant, bodies?} (Sync): each
// note as an HTML page in the picked folder (an existing folder, granted by the
// folder picker for export; the one-use grant is consumed), written by
// export/export_html. `bodies`, when given, holds the page body of each path
// (the note as the window rendered it) in place of the note's text. `succeeded` lists the pages' full paths, `failed` the
// entry, ": " and the reader's or the system's text.
#pragma once

#include <vector>

#include "bridge/command.h"

namespace quillora::commands {

std::vector<bridge::CommandEntry> export_html_commands();

}  // namespace quillora::commands
