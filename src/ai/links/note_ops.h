// Shared note operations of link analysis: the excluded-path test, the check
// that turns a recorded note path into a file that may be rewritten, reading
// a note as UTF-8, and the save that refreshes what derives from the text.
// None takes a lock; writers hold the writer connection (and the local
// operation lock) already. wiki_link_targets lives in link_targets.h.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "ai/links/link_targets.h"

namespace quillora::db {
class Connection;
}
namespace quillora::path_policy {
class PathPolicy;
}

namespace quillora::ai::links {

struct LinkOptions;

inline constexpr std::string_view kLibraryChanged = "笔记库已切换，请重新分析";
inline constexpr std::string_view kHiddenNote = "不能修改回收站或隐藏目录中的笔记";
inline constexpr std::string_view kNotInLibrary = "笔记不在当前库中";

// The note (canonical when it exists, else as given) lies at or below the
// root joined with one of the excluded entries (split at "/" and "\").
bool is_excluded_path(const std::filesystem::path& root, std::string_view note_path, const LinkOptions& options);

// Throws the texts above or those of the path policy.
std::filesystem::path resolve_writable_note_path(const path_policy::PathPolicy& policy, std::string_view note_path,
                                                 const std::filesystem::path& expected_root);

// The whole file as UTF-8; throws Error with the system's text.
std::string read_note_text(const std::filesystem::path& path);

// Saves through the notes library ("message [kind]" on failure): the file,
// the row with its knowledge metadata and the index fingerprint under `root`,
// all or none of them.
void save_note_and_reindex(db::Connection& conn, const std::filesystem::path& root,
                           const std::filesystem::path& resolved, std::string_view text);

}  // namespace quillora::ai::links
