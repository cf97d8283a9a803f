// The OneNote and Microsoft 365 import commands: onenote_list_library,
// import_onenote_sections and import_microsoft365 (all on the network lane).
// The imports themselves are export/graph_import.h, into the current notes
// root; the access token comes from the page for each call.
#pragma once

#include <vector>

#include "export/graph_import.h"
#include "bridge/command.h"

namespace quillora::commands {

std::vector<bridge::CommandEntry> graph_import_commands();

}  // namespace quillora::commands
