// The local note imports as commands: import_note, import_notes_from_files,
// import_notes_from_directory and import_notes_from_zip (export/local_import).
// All are Sync-mode commands and so run on the serial command thread.
#pragma once

#include <vector>

#include "bridge/command.h"

namespace quillora::commands {

std::vector<bridge::CommandEntry> import_commands();

}  // namespace quillora::commands
