// Notes written as HTML pages into a folder the user picked.
//
// bulk_export_html checks the folder (an existing folder, granted by the
// folder picker for export; the one-use grant is consumed) and then, note by
// note, creates "<stem>.html" (or "<stem> (n).html" for the first free n from
// 2) exclusively, so no file is ever replaced: a name taken meanwhile moves
// on to the next number, and a failed write leaves no partial page. The page
// is a fixed head with the escaped stem as title and the note's text as the
// body, as read, except what would run when the page is opened from disk:
// <script> elements, on… event attributes and javascript: addresses are
// removed. `succeeded` lists the written pages' full paths; `failed` the
// entry, ": " and the reader's or the system's text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command.h"

namespace quillora::commands {

// The page for one note: the title escaped, the body made inert.
std::string note_html_page(const std::string& title, std::string_view body);

// The body text without <script> elements, on… attributes and javascript:
// addresses; every other byte as it was.
std::string inert_html(std::string_view text);

std::vector<bridge::CommandEntry> export_html_commands();

}  // namespace quillora::commands
