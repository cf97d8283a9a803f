// Notes written as HTML pages into a folder the user picked.
//
// bulk_export_html checks the folder (an existing folder, granted by the
// folder picker for export; the one-use grant is consumed) and then, note by
// note, writes "<stem>.html" (or "<stem> (n).html" for the first free n from
// 2) holding the note's text, escaped, in a fixed reading style. A note that
// fails is listed in `failed` with its reason; no existing file is replaced.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "shell/command_table.h"

namespace quillora::commands {

// The page for one note: language zh-CN, UTF-8, the stem as title.
std::string note_html_page(const std::string& title, const std::string& markdown);

// The page's path in folder for a note file.
std::filesystem::path export_page_path(const std::filesystem::path& folder, const std::filesystem::path& note);

std::vector<shell::CommandEntry> export_html_commands();

}  // namespace quillora::commands
