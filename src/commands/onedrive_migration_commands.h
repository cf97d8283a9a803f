// onedrive_migrate_to_app_folder: copies the drive-root folder's notes into
// the App Folder (sync/onedrive_migration.h). It writes nothing locally,
// takes no lock and leaves the watcher and running rounds alone.
#pragma once

#include <vector>

#include "bridge/command.h"

namespace quillora::commands {

std::vector<bridge::CommandEntry> onedrive_migration_commands();

}  // namespace quillora::commands
