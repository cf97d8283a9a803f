/*
 * Holds the path checks and the file access that link analysis needs around a note. Before a
 * rewrite, resolve_writable_note_path turns a recorded path into a checked one, which
 * read_note_text and save_note_and_reindex can then use.
 */
#include "ai/links/note_ops.h"

#include <fcntl.h>

#include <cerrno>

#include "access/path_policy.h"
#include "ai/links/note_scan.h"
#include "ai/links/options.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/text.h"
#include "library/note_repository.h"
#include "sync/local_operation.h"
#include "platform/fd.h"
#include "platform/file_read.h"

namespace quillora::ai::links {

namespace fs = std::filesystem;

// Symbolic links in the note's path are resolved when it exists, but the root is joined as given,
// so it should already be canonical.
bool is_excluded_path(const fs::path& root, std::string_view note_path, const LinkOptions& options) {
  if (options.excluded_paths.empty()) return false;
  std::error_code ec;
  fs::path path = fs::canonical(fs::path(note_path), ec);
  if (ec) path = fs::path(note_path);
  for (const auto& entry : options.excluded_paths) {
    fs::path joined = root;
    for (const auto& segment : excluded_segments(entry)) joined /= segment;
    if (path_starts_with(path, joined)) return true;
  }
  return false;
}

// The root is compared first, so a path recorded for another library fails before the file is
// looked at.
fs::path resolve_writable_note_path(const path_policy::PathPolicy& policy, std::string_view note_path,
                                    const fs::path& expected_root) {
  const fs::path current = policy.notes_root();
  if (!path_policy::same_path(current, expected_root)) throw Error(std::string(kLibraryChanged));
  const fs::path resolved = sync::local_operation::require_markdown_note_path(policy, fs::path(note_path));
  std::error_code ec;
  if (!fs::is_regular_file(resolved, ec)) throw Error(std::string(kHiddenNote));
  // This must come before the visibility test: a relative path starting with ".." would otherwise
  // be reported as hidden.
  if (!path_starts_with(resolved, expected_root)) throw Error(std::string(kNotInLibrary));
  // Only the parts below the root are judged, so a dot directory above the library does not hide
  // its notes.
  const fs::path rel = resolved.lexically_relative(expected_root);
  if (!is_visible_note_path(rel == "." ? fs::path() : rel)) throw Error(std::string(kHiddenNote));
  return resolved;
}

// Bytes that are not valid UTF-8 are refused, not repaired, so a caller never gets altered text.
std::string read_note_text(const fs::path& path) {
  const platform::Fd fd = platform::open_path(path, O_RDONLY);
  if (!fd) throw Error(error_text::io_errno(errno));
  auto out = platform::read_to_end(fd.get());
  if (!out) throw Error(error_text::io_errno(out.error()));
  if (!text::is_valid_utf8(*out)) throw Error(std::string(kInvalidUtf8));
  return std::move(*out);
}

void save_note_and_reindex(db::Connection& conn, const fs::path& root, const fs::path& resolved,
                           std::string_view text) {
  note_repository::save_note(conn, resolved, text, root);
}

}  // namespace quillora::ai::links
