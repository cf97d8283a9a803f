// The document commands: whether the converter is installed, import
// previews (prepare, cancel) and their commit into a note, and the document
// attachment index (index one attachment, list the library's Office
// attachments, reset the library's document index).
//
// Every command finds DocumentImportState, the path policy and DbState in
// the AppState; the commit runs under the local operation lock and marks a
// local change so a running sync round yields.
#pragma once

#include <vector>

#include "bridge/command.h"

namespace quillora::commands {

std::vector<bridge::CommandEntry> document_commands();

}  // namespace quillora::commands
