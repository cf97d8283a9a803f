// Note operations the command line, its links and the local API share: the
// command line's database, creating a note file, appending to one, indexing one
// note and bringing the index up to date with a whole notes folder.
//
// Every file write goes through the notes library's atomic save, so a reader
// (the desktop program included) never sees half a file. No lock is taken;
// the database's own locking orders writes from several processes. Each
// operation opens its own connection and closes it when it ends. Failures are
// thrown as quillora::Error with the user-facing text; partial results stay.
//
// Walks of the notes folder never enter the internal folders (trash, note
// resources, library and sync folders), and the indexing pass reads only
// files whose stored fingerprint (size and modification time) is stale.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/stable_text.h"
#include "db/connection.h"

namespace quillora::handover {

// A note as the command line names it.
struct NoteRef {
  std::string id;
  std::string title;
  std::string path;

  bool operator==(const NoteRef&) const = default;
};

inline constexpr std::string_view kDatabaseFile = "quillora.db";
inline constexpr std::string_view kNotWritable = "database is not writable: ";
inline constexpr int kMaxWalkDepth = 16;
inline constexpr unsigned kMaxNameNumber = 999;

// Opens quillora.db in the data folder (created when missing) and checks with
// a write probe that it accepts writes. Inside a CliDatabaseScope the first
// connection is kept and handed out again until the scope ends, so one verb
// opens (and migrates, and probes) the database once.
std::shared_ptr<db::Connection> open_cli_database();

// One verb's database lifetime; scopes on one thread do not nest.
class CliDatabaseScope {
 public:
  CliDatabaseScope();
  ~CliDatabaseScope();
  CliDatabaseScope(const CliDatabaseScope&) = delete;
  CliDatabaseScope& operator=(const CliDatabaseScope&) = delete;
};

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
// A verb's read of the database, run while the folder is walked.
using FolderPassRead = std::function<void(db::Connection&)>;
// Fails only when the database stays locked by another program past the busy
// time-out (a DbError); files that cannot be read or indexed are passed over.
// `meanwhile` reads the database while the folder is walked; the result is
// true when it ran and the pass then wrote nothing, so that what it read is
// what a read after the pass would give.
bool index_notes_folder(const std::filesystem::path& folder, const FolderPassRead& meanwhile = {});

// True for the program's own folders inside a notes folder.
bool is_internal_folder(std::string_view name);
// One Markdown file met by the walk: its path under the walked folder, that
// path relative to the folder ("/" between components) and its lstat facts.
struct MarkdownFile {
  const std::filesystem::path& path;
  std::string_view rel_path;
  std::int64_t size;
  std::int64_t modified_ns;
};

// Calls visit for every regular ".md" file at most kMaxWalkDepth levels below
// folder, not following links, not entering internal folders, skipping
// entries that cannot be read, in order of the relative path. Works on
// directory descriptors (openat and fstatat), so each entry costs one stat at
// most; a few threads read folders at once, and visit runs on the caller's
// thread after the walk.
void walk_markdown_files(const std::filesystem::path& folder,
                         const std::function<void(const MarkdownFile&)>& visit);

// The files walk_markdown_files visits, in the same order unless
// in_path_order is false (then in no fixed order). Only the relative path is
// kept, in shared chunks: the listing allocates nothing per file.
struct WalkedFile {
  std::string_view rel_path;
  std::int64_t size;
  std::int64_t modified_ns;

  std::filesystem::path path_in(const std::filesystem::path& folder) const { return folder / rel_path; }
};
struct WalkedFiles {
  std::vector<StableText> text;  // what rel_path points into
  std::vector<WalkedFile> files;

  auto begin() const { return files.begin(); }
  auto end() const { return files.end(); }
  std::size_t size() const { return files.size(); }
  bool empty() const { return files.empty(); }
};
WalkedFiles list_markdown_files(const std::filesystem::path& folder, bool in_path_order = true);
// How many files walk_markdown_files would visit; a file its folder lists as
// regular costs no stat.
std::uint64_t count_markdown_files(const std::filesystem::path& folder);

// The Markdown files count_markdown_files counts, and the active note rows
// less those of files gone from under the folder (what a folder pass would
// leave), without a write.
struct FolderCounts {
  std::uint64_t markdown_files = 0;
  std::int64_t indexed_notes = 0;
};
FolderCounts count_folder_notes(db::Connection& conn, const std::filesystem::path& folder);

// The notes folder as an absolute path, links resolved when it exists.
std::filesystem::path absolute_notes_dir(const std::filesystem::path& folder);
// Whole-component containment after resolving links (the path need not exist).
bool is_inside_folder(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace quillora::handover
