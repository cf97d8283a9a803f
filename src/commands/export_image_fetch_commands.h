// fetch_export_note_image {notePath, source} (Async): the web image a note
// names, as a data: URL for an export (export/export_image_fetch).
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "bridge/command.h"
#include "export/export_image_fetch.h"

namespace quillora::commands::export_image_fetch {

// The whole fetch after argument decoding: the Markdown note inside the root,
// read as UTF-8, then fetch_note_image; throws Error with the user text.
std::string fetch_export_note_image(const path_policy::PathPolicy& policy, const std::string& note_path,
                                    const std::string& source,
                                    const exports::export_image_fetch::FetchSettings& settings,
                                    std::stop_token stop = {});

}  // namespace quillora::commands::export_image_fetch

namespace quillora::commands {

std::vector<bridge::CommandEntry> export_image_fetch_commands();

}  // namespace quillora::commands
