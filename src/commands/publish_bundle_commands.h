// export_publish_bundle {html, title, sourceNotePath?} (Async): the page as a
// new bundle in "publish_queue" of the desktop data folder
// (export/publish_bundle); answers the bundle's folder.
#pragma once

#include <vector>

#include "bridge/command.h"

namespace quillora::commands {

std::vector<bridge::CommandEntry> publish_commands();

}  // namespace quillora::commands
