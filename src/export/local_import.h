// Imports of local notes: one picked file, a list of picked files, a picked
// folder and a picked ZIP archive, each becoming ordinary Markdown notes
// under the notes root, saved and indexed through the notes library.
//
// Picked paths are taken only through their one-use grants. Note files hold
// at most 16 MiB of valid UTF-8; HTML is converted by html_to_markdown_import.
// Folder and archive imports keep the layout, copy importable attachments
// beside the notes, and never take the program's own files (the library
// folder, tag sidecars, dot entries such as ".trash" and ".quillora-*").
// An archive is first judged whole on its central directory (entry count and
// declared total: the limits the notes-archive import holds an archive to as
// well) and refused before anything is written when it passes one; no entry
// is then read past its declared size, so nothing expands beyond that total. Entries then go in central-directory
// order; a note may hold 16 MiB and an attachment 64 MiB, by the declared size
// and by the bytes that actually decompress. Names are decoded once for the
// whole archive (zip::decode_entry_names). Names that could leave the target,
// dot, "_quillora" and __MACOSX entries are passed over; an entry that fails
// becomes a row and the run goes on. The writer connection is locked once per
// note around its save; nothing is rolled back: notes created before a
// failure stay.
//
// The import_granted_* entries take the picked paths with their grants, as
// the commands receive them, and throw quillora::Error with the refusal.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "access/grants.h"
#include "db/listings.h"
#include "export/import_paths.h"
#include "export/import_summary.h"

namespace quillora::db {
struct DbState;
}

namespace quillora::exports {

inline constexpr std::uint64_t kMaxImportNoteBytes = 16ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxZipAttachmentBytes = 64ull * 1024 * 1024;
// The limits of an archive, shared by both ZIP imports.
inline constexpr std::uint64_t kMaxZipEntries = 20'000;
inline constexpr std::uint64_t kMaxZipTotalBytes = std::uint64_t{1} << 30;
inline constexpr std::string_view kZipTooManyEntries = "ZIP 文件数量超过 20000，请分批导入";
inline constexpr std::string_view kZipTooLarge = "解压内容超过 1 GB，请分批导入";

// Adds `size` to `total`, saturating; false once the total passes
// kMaxZipTotalBytes.
bool add_zip_declared_size(std::uint64_t& total, std::uint64_t size);
// The first folder of `rel` below `root` that is a file (or anything but a
// folder), as a "/" path relative to `root`; empty when there is none.
std::string import_path_conflict(const std::filesystem::path& root, const std::filesystem::path& rel);
// "导入路径与已有文件冲突: " and the path.
std::string import_conflict_text(std::string_view path);

inline constexpr std::string_view kSelectedFilesSource = "所选文件";

// True for names the program keeps for itself or that a walk never enters.
bool is_excluded_import_name(std::string_view name);

// Creates one note at `target` (already free) from imported text whose format
// the extension of `source_name` selects.
std::expected<db::NoteListItem, std::string> import_text_note(const std::filesystem::path& source_name,
                                                              std::string content,
                                                              const std::filesystem::path& target,
                                                              const std::filesystem::path& root,
                                                              db::DbState& db);
std::expected<db::NoteListItem, std::string> import_note_file(const std::filesystem::path& source,
                                                              const std::filesystem::path& target,
                                                              const std::filesystem::path& root,
                                                              db::DbState& db);

// The folder walk, after grant and folder checks.
ImportSummary import_directory(const std::filesystem::path& folder, const std::filesystem::path& root,
                               db::DbState& db);
// The archive import, after the grant check. Throws Error when the file
// cannot be opened ("无法打开 ZIP: …"), is not a readable ZIP ("无法读取 ZIP:
// …") or passes one of the archive's limits.
ImportSummary import_zip_archive(const std::filesystem::path& archive, const std::filesystem::path& root,
                                 db::DbState& db);

bool same_canonical_path(const std::filesystem::path& a, const std::filesystem::path& b);

// One picked Markdown or HTML file as a new note at the top of the root, under
// a free name from its stem.
db::NoteListItem import_granted_note(path_policy::PathPolicy& policy, const std::string& source_path,
                                     const std::string& grant, db::DbState& db);
// Picked files; a refused grant or file becomes a failure row.
ImportSummary import_granted_files(path_policy::PathPolicy& policy,
                                   const std::vector<path_policy::GrantedPath>& files, db::DbState& db);
// A picked folder other than the notes root.
ImportSummary import_granted_directory(path_policy::PathPolicy& policy, const std::string& source_path,
                                       const std::string& grant, db::DbState& db);
// A picked ".zip" file.
ImportSummary import_granted_zip(path_policy::PathPolicy& policy, const std::string& source_path,
                                 const std::string& grant, db::DbState& db);

}  // namespace quillora::exports
