// Sync paths and the local snapshot: how sync rounds see the notes folder.
//
// A sync path is a file's path relative to the notes folder with "/"
// separators and no leading "/", compared byte for byte. is_internal_sync_path
// is the one rule for what sync never reads, uploads, downloads, overwrites or
// deletes. scan_local_files gives a complete snapshot (sync path -> content
// hash of every syncable regular file) or refuses: a file missing from a
// snapshot would look like a local deletion, so any failure of the walk or of
// a hash ends the scan with an error and no partial result.
//
// The scan follows a link at the root only; links below it are neither
// followed nor listed, and there is no depth limit. A file or folder whose
// name is not UTF-8 or holds a "\" has no faithful sync path (its key would
// name another file, or collide with one), so it is left out with a warning.
// Folders all of whose files are internal (.trash, .quillora-sync-backup, the
// protocol folders at the top) are not entered. Hashing streams 64 KiB blocks
// and runs on a few threads. Nothing here writes, takes a lock or keeps state.
// Failures throw quillora::Error with the user-facing text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "library/own_names.h"

namespace quillora::sync::engine {

inline constexpr std::string_view kRootUnavailable = "笔记库目录不可用，已停止同步，未传播删除";
inline constexpr std::string_view kScanIncompletePrefix = "笔记库扫描不完整，已停止同步: ";
inline constexpr std::string_view kVaultIdFile = own_names::kVaultId;

// Sync path -> lowercase hex SHA-256; iteration order means nothing.
using LocalSnapshot = std::unordered_map<std::string, std::string>;

// Backslashes become "/", leading "/" are removed; nothing else changes.
std::string normalize_sync_path(std::string_view path);

// True for the paths sync leaves alone (either separator, leading separators
// allowed): the vault id file and the protocol folders at the top, the legacy
// index files and the side files of writes, downloads and appends in any
// folder, and everything below ".trash" or ".quillora-sync-backup". Names are
// the program's own as own_names spells them, letter case significant.
bool is_internal_sync_path(std::string_view path);

// "读取 " + path + " 失败: " + the system's text on failure.
std::string hash_file(const std::filesystem::path& path);

// A file or folder the scan left out for its name: the path as UTF-8 (bytes
// that are not UTF-8 shown as U+FFFD) and why.
struct LeftOutName {
  enum Reason { kNotUtf8, kBackslash };
  std::string shown;
  Reason reason;
  bool operator==(const LeftOutName&) const = default;
};
// "名称不是 UTF-8" or "名称含有反斜杠".
std::string_view left_out_reason(LeftOutName::Reason reason);

// Throws kRootUnavailable when root is not an existing folder (a link at the
// root is followed), kScanIncompletePrefix + "<path>: <error>" when a folder
// cannot be listed or an entry vanishes, or hash_file's text. Names left out
// are appended to left_out when it is given.
LocalSnapshot scan_local_files(const std::filesystem::path& root, std::vector<LeftOutName>* left_out = nullptr);

}  // namespace quillora::sync::engine
