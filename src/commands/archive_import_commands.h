// import_local_notes_archive as a command (export/archive_import): an Async
// command taking the notes root the page saw and the archive's task token.
#pragma once

#include <vector>

#include "bridge/command.h"

namespace quillora::commands {

std::vector<bridge::CommandEntry> archive_import_commands();

}  // namespace quillora::commands
