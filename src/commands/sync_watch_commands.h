// The watcher commands: start a watcher for WebDAV, OneDrive or Baidu
// netdisk (replacing the active one, which is stopped first without waiting
// for it), stop it, and set the process-wide automatic-sync interval. A
// watcher only serves the trusted notes root; a start that fails leaves no
// watcher at all.
#pragma once

#include <vector>

#include "shell/command_table.h"

namespace quillora::commands {

std::vector<shell::CommandEntry> sync_watch_commands();

}  // namespace quillora::commands
