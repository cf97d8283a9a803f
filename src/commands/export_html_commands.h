// bulk_export_html {filePaths, exportDir, targetGrant} (Sync): each note as an
// HTML page in the picked folder (an existing folder, granted by the folder
// picker for export; the one-use grant is consumed), written by
// export/export_html. `succeeded` lists the pages' full paths, `failed` the
// entry, ": " and the reader's or the system's text.
#pragma once

#include <vector>

#include "bridge/command.h"

namespace quillora::commands {

std::vector<bridge::CommandEntry> export_html_commands();

}  // namespace quillora::commands
