// The ten link-analysis commands of the page. Synchronous:
// ai_link_save_options, ai_link_control, ai_link_ignore, ai_link_unignore,
// ai_link_dashboard. Asynchronous (their work blocks inline on the worker):
// ai_link_create_job, ai_link_step, ai_preview_links, ai_apply_links,
// ai_undo_links. No events. Arguments are decoded first, in declaration
// order, with the bridge's texts; every result is the record's JSON form.
#pragma once

#include <vector>

#include "bridge/command.h"

namespace quillora::commands::ai_commands::links {

std::vector<bridge::CommandEntry> links_commands();

}  // namespace quillora::commands::ai_commands::links
