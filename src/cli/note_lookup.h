// Finding one note by what a user types: its id, its title or its path
// (whole, or a trailing part that starts after a "/").
//
// The notes folder is indexed first; then, of the active (untrashed) rows,
// the newest that matches by any rule wins. Paths compare in full Unicode
// lower case with "\" read as "/", titles with ASCII case ignored, ids
// exactly. The candidates come from the indexes of id, title and file name;
// only a file name with a non-ASCII character that has case reads every
// active row. No file is changed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/output.h"

namespace quillora::cli {

inline constexpr std::string_view kNoteNotFound = "note not found: ";

// Path text in the form compared by the lookup.
std::string normalized_path_key(std::string_view path);

// Whether a row (id, title, path) matches reference; needle is
// normalized_path_key(reference).
bool note_matches(const NoteRef& row, std::string_view reference, std::string_view needle);

// Indexes notes_dir, then looks the reference up; throws "note not found: "
// and the reference when nothing matches, or the database's error.
NoteRef resolve_note(std::string_view reference, const std::filesystem::path& notes_dir);

// The lookup without its failure for "not found": none then. Database
// failures still throw, so callers can tell "absent" from "failed".
std::optional<NoteRef> find_note(std::string_view reference, const std::filesystem::path& notes_dir);

}  // namespace quillora::cli
