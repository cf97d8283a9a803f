// Commands of the notes root and the file and folder pickers:
// pick_notes_root, activate_notes_root, rollback_notes_root,
// pick_import_files, pick_import_directory, pick_export_directory,
// pick_save_target (all Async). Pickers show the AppState's native dialog and
// turn every chosen path into a one-use grant of the path policy.
#pragma once

#include <vector>

#include "bridge/command.h"

namespace quillora::commands {

std::vector<bridge::CommandEntry> path_commands();

}  // namespace quillora::commands
