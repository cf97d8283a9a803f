// What the handover's note operations share about one note file: reading
// its text, the text of its path, making its folder, and its note text for
// note_index. Used by note_files.cpp, folder_index.cpp and cli_database.cpp.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "handover/note_files.h"
#include "library/note_index.h"
#include "library/note_repository.h"

namespace quillora::handover {

// The whole file; refuses (quillora::Error) a file that cannot be read or
// that is not UTF-8.
std::string read_note_text(const std::filesystem::path& path);
// The path as text, bytes that are not UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);
// Makes the folder and its parents durably; failures are quillora::Error.
void ensure_folder(const std::filesystem::path& folder);

namespace fs = std::filesystem;

// The note text of a file for note_index.
struct FileNote {
  explicit FileNote(const fs::path& path) : title(note_repository::note_title_from_path(path)), given(path_text(path)) {}
  note_index::NoteText of(const std::string& content) const { return {given, title, content}; }
  NoteRef ref(std::string id) const { return {std::move(id), title, given}; }
  std::string title;
  std::string given;
};

}  // namespace quillora::handover
