// import_local_notes_archive: a notes archive handed over as
// "quillora-exports/<token>/import.zip" is checked whole, repacked into
// "restore.zip" beside it (notes and importable attachments only, below a new
// folder "导入-<time>-<8 hex>") and unpacked into the notes root by the ZIP
// package import; restore.zip is removed afterwards whatever the outcome.
//
// The check reads the central directory itself and refuses the archive at
// the first problem before anything reaches the library: more than 20,000
// entries (before any entry is read), a name with NUL, a root, drive or
// share prefix or ".." climbing out, a duplicate name (case-folded, "\" as
// "/"), a Unix symbolic link, more than 1 GiB declared (the limits of the
// ZIP import too), a note above 16 MiB
// declared, or no note that the repack keeps. Names are decoded as the ZIP
// import decodes them (zip::decode_entry_names), so the repack writes them as
// UTF-8; a name that reads as neither is refused ("ZIP 路径无效"). The repack reads each entry up
// to its declared size plus one byte and checks size and CRC.
//
// import_local_notes_archive takes the notes root the page saw and the task
// token; it refuses a root that is no longer the trusted one.
//
// The body runs under the local operation lock (pre-empting a sync round),
// then the library-switch lock for its whole run; each note's save takes the
// writer connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "export/import_summary.h"
#include "export/local_import.h"

namespace quillora::db {
struct DbState;
}
namespace quillora::path_policy {
class PathPolicy;
}

namespace quillora::exports {

inline constexpr std::uint64_t kMaxArchiveEntries = kMaxZipEntries;
inline constexpr std::uint64_t kMaxArchiveBytes = kMaxZipTotalBytes;
inline constexpr std::uint64_t kMaxArchiveNoteBytes = 16ull * 1024 * 1024;

// Checks `archive` and writes the repacked `restore` with every kept entry
// below `folder_name`; throws quillora::Error with the refusal.
void validate_notes_zip(const std::filesystem::path& archive, const std::filesystem::path& restore,
                        const std::string& folder_name);

// "导入-%Y%m%d-%H%M%S-" and the first 8 hex digits of a new UUID.
std::string import_folder_name();

ImportSummary import_local_notes_archive(path_policy::PathPolicy& policy, db::DbState& db, const std::string& root,
                                         const std::string& token);

}  // namespace quillora::exports
