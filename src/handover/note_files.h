// Note files the command line, its links and the local API write: creating a
// note under a free name, appending to one, and indexing one note.
//
// Every file write goes through the notes library's atomic save, so a reader
// (the desktop program included) never sees half a file. Each operation takes
// the command line's database (handover/cli_database.h). Failures are thrown
// as quillora::Error with the user-facing text; partial results stay.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::handover {

// A note as the command line names it.
struct NoteRef {
  std::string id;
  std::string title;
  std::string path;

  bool operator==(const NoteRef&) const = default;
};

inline constexpr unsigned kMaxNameNumber = 999;

// The nine characters a Windows file name cannot hold become "_".
std::string sanitize_file_stem(std::string_view title);
// "# title", the tags line when there are tags, the trimmed content.
std::string new_note_text(std::string_view title, std::string_view content,
                          const std::vector<std::string>& tags);
// The existing text, a line end when it lacked one, an empty line, the
// trimmed text and a line end.
std::string appended_text(std::string_view existing, std::string_view text);

// Creates a note under a free name in notes_dir and saves it; gives its path.
// Never replaces an existing file.
std::filesystem::path create_cli_note(const std::filesystem::path& notes_dir, std::string_view title,
                                      std::string_view content, const std::vector<std::string>& tags);
// Appends the text to the note (made when missing, with its folder) and
// indexes it: the note's row is written while its file is flushed, and
// committed once the new file is in place. Both are on the disk when it
// returns.
NoteRef append_and_index_note(const std::filesystem::path& path, std::string_view text,
                              const std::filesystem::path& root);
// With a notes root, the file's fingerprint is recorded too, so the next
// folder pass does not read it again.
NoteRef index_cli_note(const std::filesystem::path& path,
                       const std::optional<std::filesystem::path>& root = std::nullopt);

}  // namespace quillora::handover
