// The attachment text commands: OCR results written by the front end, the
// search and status over them, the attachment list that tells the front end
// what to recognise, and the single-note index refresh.
//
// All are synchronous. Database work takes the writer connection for the
// step that needs it (list_ocr_failures reads through the reader). Folders
// the front end names for the attachment list must be the trusted notes
// root; read_ocr_resource reads only attachments a note references.
#pragma once

#include <vector>

#include "bridge/command.h"

namespace quillora::commands {

std::vector<bridge::CommandEntry> ocr_commands();

}  // namespace quillora::commands
