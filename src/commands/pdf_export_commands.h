// The PDF export commands (Async): render_note_pdf {request} renders one note
// (export/pdf_export); save_pdf_exports {items, exportDir, targetGrant} saves
// at most 100 rendered PDFs of 160 MB in all into the granted export folder.
// Both answer only the main window.
#pragma once

#include <vector>

#include "bridge/command.h"

namespace quillora::commands {

std::vector<bridge::CommandEntry> pdf_export_commands();

}  // namespace quillora::commands
