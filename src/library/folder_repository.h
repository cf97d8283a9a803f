// Folder operations of the notes library: creation with marker files, trash
// as one entry, and move/rename with the links of affected notes rewritten.
//
// Every folder path must lie strictly inside the notes root and every name
// between the root and the folder must be a portable, visible, non-reserved
// folder name. Each operation changes the disk first (create, one rename),
// then runs one transaction that records every affected file for sync; when
// it fails the disk steps are undone. Callers hold the local operation lock
// and the writer connection; nothing here takes a lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "library/note_repository_atomic.h"

namespace quillora::db {
class Connection;
}

namespace quillora::folder_repository {

inline constexpr std::string_view kMarkerName = "_quillora_folder.json";
inline constexpr std::string_view kMarkerBytes = R"({"version":1})";
inline constexpr std::size_t kMaxFolderNameBytes = 180;

void validate_folder_name(const std::filesystem::path& notes_root, const std::filesystem::path& folder);
void create_directory(db::Connection& conn, const std::filesystem::path& notes_root,
                      const std::filesystem::path& folder);
void record_sync_change(db::Connection& conn, const std::filesystem::path& notes_root,
                        const std::filesystem::path& file, std::string_view content_hash,
                        std::string_view operation);

struct FolderFile {
  std::filesystem::path path;
  std::string hash;
};
std::vector<FolderFile> collect_folder_files(const std::filesystem::path& folder);
std::string trash_directory(db::Connection& conn, const std::filesystem::path& notes_root,
                            const std::filesystem::path& folder);
void move_directory(db::Connection& conn, const std::filesystem::path& notes_root,
                    const std::filesystem::path& source, const std::filesystem::path& target);

// Link rewriting for a moved folder. Pure; never fails.
std::string rewrite_moved_links(std::string_view content, const std::filesystem::path& old_note,
                                const std::filesystem::path& current_note, std::string_view notes_root,
                                std::string_view source, std::string_view target);
std::string lexical_normalize(std::string_view path);

}  // namespace quillora::folder_repository
