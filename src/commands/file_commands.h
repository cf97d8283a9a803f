// The note file commands: reading and saving notes, creating them, renaming,
// trashing and restoring them, and creating, moving and trashing folders.
//
// Every path goes through the path policy first; file and row work is the
// notes library's. Saves and the changes to notes, folders and the trash run
// inside the local operation frame (file_commands_frame.h); the creation
// commands take only the writer connection. Failures answer with the texts
// of the path policy and the notes library unchanged.
#pragma once

#include <vector>

#include "bridge/command.h"

namespace quillora::commands {

std::vector<bridge::CommandEntry> file_commands();

}  // namespace quillora::commands
