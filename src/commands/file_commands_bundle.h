// Publication bundles: export_publish_bundle writes the page's HTML and a
// meta.json into a new, uniquely named folder of the publish queue in the
// desktop data folder, and answers that folder's path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command_table.h"

namespace quillora::commands {

inline constexpr std::string_view kPublishQueue = "publish_queue";
inline constexpr std::size_t kExportStemChars = 40;

// The title as a folder stem: only letters, digits, blanks, "-", "_" and
// "." kept, trimmed, at most kExportStemChars characters; "note" when empty.
std::string export_folder_stem(std::string_view title);

// Writes one bundle under `data_dir`/publish_queue; returns its folder.
std::filesystem::path write_publish_bundle(const std::filesystem::path& data_dir, std::string_view html,
                                           std::string_view title, std::string_view source_note_path);

std::vector<shell::CommandEntry> file_bundle_commands();

}  // namespace quillora::commands
