// Trash maintenance: permanent_delete and empty_trash purge trash entries
// (library/trash_purge.h, the writer connection held for each purge),
// delete_file removes one resource file of a note.
#pragma once

#include <vector>

#include "bridge/command.h"

namespace quillora::commands {

std::vector<bridge::CommandEntry> file_trash_commands();

}  // namespace quillora::commands
