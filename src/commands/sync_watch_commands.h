// The watcher commands: start a watcher for WebDAV, OneDrive or Baidu
// netdisk (replacing the active one, which is stopped first without waiting
// for it), stop it, and set the process-wide automatic-sync interval. A
// watcher only serves the trusted notes root; a start that fails leaves no
// watcher at all.
#pragma once

#include <vector>

#include "bridge/command.h"

namespace quillora::commands {

std::vector<bridge::CommandEntry> sync_watch_commands();

}  // namespace quillora::commands
