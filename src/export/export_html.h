// Notes written as HTML pages into a folder the user picked.
//
// The export (bulk_export_html checks the folder first) creates, note by
// note, "<stem>.html" (or "<stem> (n).html" for the first free n from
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


namespace quillora::exports {

// The page for one note: the title escaped, the body made inert.
std::string note_html_page(const std::string& title, std::string_view body);

// The body text without <script> elements, on… attributes and javascript:
// addresses; every other byte as it was.
std::string inert_html(std::string_view text);

// Writes the note's page into `folder` under the first free name and returns
// its full path; throws Error with the system's text. A stem that is no valid
// UTF-8 becomes "note".
std::string write_note_html_page(const std::filesystem::path& folder, const std::filesystem::path& note,
                                 std::string_view body);

}  // namespace quillora::exports
