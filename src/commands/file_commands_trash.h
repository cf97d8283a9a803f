// Trash maintenance: permanent_delete and empty_trash purge trash entries
// (files and rows), delete_file removes one resource file of a note.
//
// A purge moves the entry folder aside under a hidden staging name, deletes
// the entry's rows in one transaction (moving the folder back when that
// fails) and only then removes the staged files. It refuses an entry whose
// folder is not a ".trash/<entry>" folder inside the current notes root, so
// a forged row can never make it delete anything else. The writer connection
// is held for the whole purge.
#pragma once

#include <string_view>
#include <vector>

#include "bridge/command.h"

namespace quillora::db {
struct DbState;
}
namespace quillora::path_policy {
class PathPolicy;
}

namespace quillora::commands {

void purge_trash_entry(const db::DbState& db, const path_policy::PathPolicy& policy, std::string_view entry_id);

std::vector<bridge::CommandEntry> file_trash_commands();

}  // namespace quillora::commands
