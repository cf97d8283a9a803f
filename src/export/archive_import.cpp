/*
 * Imports a ZIP of notes into the library in two stages. validate_notes_zip checks the staged
 * import.zip, refusing the whole archive at the first forbidden entry, and copies the usable files
 * into restore.zip under one new folder. import_zip_archive then works from that repacked file
 * alone. import_local_notes_archive ties the stages together: it checks the root and the token,
 * then runs both inside one local operation while holding the library switch mutex, and removes
 * restore.zip at the end.
 */
#include "export/archive_import.h"

#include <limits>
#include <mutex>
#include <set>

#include "access/path_policy.h"
#include "export/local_import.h"
#include "export/notes_archive.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "core/zip.h"
#include "core/zip_writer.h"
#include "platform/file_sink.h"
#include "db/database.h"
#include "library/note_repository_atomic.h"
#include "sync/local_operation.h"
#include "platform/file_read.h"

namespace quillora::exports {

namespace fs = std::filesystem;
using zip::Archive;
using zip::CentralEntry;

namespace {

constexpr std::string_view kLibrarySwitchedImport = "笔记库已切换，请重新导入";
constexpr std::string_view kBadToken = "导入任务无效";
constexpr std::string_view kFolderTaken = "导入目录重名，请重新选择文件";
constexpr std::string_view kNotAZip = "请选择有效的 ZIP 笔记包";
constexpr std::string_view kTooManyEntries = kZipTooManyEntries;
constexpr std::string_view kOutsidePath = "ZIP 含越界路径，已停止导入";
constexpr std::string_view kDuplicatePath = "ZIP 含重复文件路径，已停止导入";
constexpr std::string_view kSymlink = "ZIP 含符号链接，已停止导入";
constexpr std::string_view kTooLarge = kZipTooLarge;
constexpr std::string_view kNoteTooLarge = "单篇笔记超过 16 MB";
constexpr std::string_view kNoNotes = "ZIP 中没有可导入的笔记";
constexpr std::string_view kBadPath = "ZIP 路径无效";
constexpr std::string_view kSizeMismatch = "ZIP 文件大小校验失败";
[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

constexpr std::string_view kImportName = "import.zip";
constexpr std::string_view kRestoreName = "restore.zip";
constexpr std::string_view kImportFolderPrefix = "导入-";

bool is_sep(char c) { return c == '/' || c == '\\'; }

// False for a name that leaves the archive: NUL, a root, drive or "//"
// prefix, or ".." below the top.
bool has_enclosed_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (!name.empty() && is_sep(name[0])) return false;
  // Any name with a colon in second place counts as a drive prefix, whatever its first character
  // is.
  if (name.size() >= 2 && name[1] == ':') return false;
  // Depth below the archive's top, tested at every step and not only at the end: "a/../b" passes
  // with depths 1, 0, 1, while "../a" is refused at once although it would end at 0.
  long depth = 0;
  std::size_t start = 0;
  // The bound includes name.size() so that an empty last part is still visited; start then becomes
  // size + 1 and the loop ends.
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_sep(name[end])) ++end;
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

std::string slashed(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// Entries written on Unix keep the file mode in the upper 16 bits of the external attributes. The
// mask 0170000 leaves the file type, so a mode of 0120777 becomes 0120000, a symbolic link. For
// other hosts these bits do not have that meaning.
bool is_unix_symlink(const CentralEntry& e) {
  return e.host_system() == zip::kHostUnix && e.external_attributes != 0 &&
         ((e.external_attributes >> 16) & 0170000) == 0120000;
}

bool is_folder_entry(std::string_view name) { return !name.empty() && is_sep(name.back()); }

// Kept by the repack: a plain file of a note or attachment type.
bool repack_keeps(const std::string& raw) {
  if (!has_enclosed_name(raw) || is_folder_entry(raw)) return false;
  // The checks below see the same forward-slash spelling that is later written to the repacked
  // archive.
  const std::string name = slashed(raw);
  if (!notes_archive::is_plain_library_path(name)) return false;
  return is_note_file_extension(name) || is_importable_attachment(name);
}

}  // namespace

// Works in two passes over the directory: the first judges every entry, and only when all have
// passed does the second create the restore file. Files of other types are not an error; they are
// left out of the copy.
void validate_notes_zip(const fs::path& archive_path, const fs::path& restore, const std::string& folder_name) {
  using zip::ReadFailure;
  const auto reader_text = [](const zip::ReadError& e) -> std::string {
    switch (e.kind()) {
      case ReadFailure::file: return error_text::io_errno(e.code());
      case ReadFailure::directory: return std::string(kNotAZip);
      case ReadFailure::entry: return notes_archive::zip_error_text(e);
      case ReadFailure::data: return zip_verify_error(e.what());
      case ReadFailure::size: return std::string(kSizeMismatch);
    }
    return e.what();
  };
  try {
    const Archive archive(platform::zip_file_source(archive_path));
    const zip::CentralDirectory directory =
        archive.read_directory(std::numeric_limits<std::uint64_t>::max(), kMaxArchiveEntries, kTooManyEntries);
    const std::vector<CentralEntry>& entries = directory.entries;
    // Names as text, decided for the archive as a whole: the UTF-8 flag, else
    // the legacy code page.
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (auto& name : zip::decode_entry_names(directory)) {
      // An undecodable name stops the import instead of being skipped, because names is later
      // looked up by entry index and must keep one string for each entry.
      if (!name) fail(kBadPath);
      names.push_back(std::move(*name));
    }

    std::set<std::string> keys;
    std::uint64_t total = 0;
    std::uint64_t notes = 0;
    for (const CentralEntry& e : entries) {
      const std::string& name = names[e.index];
      archive.open_entry(e);
      zip::require_stored_or_deflate(e);
      if (!has_enclosed_name(name)) fail(kOutsidePath);
      // The key is lower case with forward slashes, so "A\Note.md" and "a/note.md" count as the
      // same path. On a file system that ignores case, one would overwrite the other.
      if (!keys.insert(text::to_lower_full(slashed(name))).second) fail(kDuplicatePath);
      if (is_unix_symlink(e)) fail(kSymlink);
      // Adds up the declared sizes, so an archive that claims too much is refused before any entry
      // is copied.
      if (!add_zip_declared_size(total, e.uncompressed_size)) fail(kTooLarge);
      // The size limit covers every note file, even one the repack would leave out.
      if (is_note_file_extension(slashed(name)) && !is_folder_entry(name)) {
        if (e.uncompressed_size > kMaxArchiveNoteBytes) fail(kNoteTooLarge);
        // Only a note the repack keeps can be imported.
        if (repack_keeps(name)) ++notes;
      }
    }
    // Tested before the writer exists, so an archive without usable notes leaves no restore file
    // behind.
    if (notes == 0) fail(kNoNotes);

    zip_writer::ZipWriter writer(platform::zip_file_sink(restore),
                                std::chrono::system_clock::now(), zip_writer::Method::Stored);
    for (const CentralEntry& e : entries) {
      const std::string& name = names[e.index];
      archive.open_entry(e);
      if (!has_enclosed_name(name)) fail(kBadPath);
      if (!repack_keeps(name)) continue;
      // Every kept file moves below the import folder, so "a\b.md" is written as the folder name
      // followed by "/a/b.md".
      writer.begin_entry(folder_name + "/" + slashed(name));
      archive.copy_entry(e, [&](std::string_view bytes) { writer.write(bytes); });
    }
    // Completes the archive, which has to happen before the caller opens it. If an exception comes
    // first, a partial file may remain, and the caller's cleanup removes it.
    writer.finish();
  } catch (const zip::ReadError& e) {
    fail(reader_text(e));
  } catch (const zip_writer::ZipWriteError& e) {
    fail(e.kind() == zip_writer::FailureKind::io ? std::string(e.what()) : notes_archive::zip_error_text(e));
  }
}

// The eight characters from a random UUID keep two imports with the same time stamp from sharing a
// folder name.
std::string import_folder_name() {
  return std::string(kImportFolderPrefix) + time::file_stamp(std::chrono::system_clock::now()) + "-" +
         uuid::new_v4().substr(0, 8);
}

ImportSummary import_local_notes_archive(path_policy::PathPolicy& policy, db::DbState& db, const std::string& root,
                                         const std::string& token) {
  const fs::path trusted = policy.notes_root();
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(fs::path(root), ec);
  if (ec) throw Error(notes_archive::io_error_text(ec));
  // The caller's root is resolved to its canonical path first, then compared with the policy's
  // root, so a request meant for another library is refused before any work starts.
  if (!path_policy::same_path(canonical_root, trusted)) fail(kLibrarySwitchedImport);
  const auto parsed = uuid::parse(token);
  // The token becomes a directory name, so it must be identical to its own reformatted UUID. That
  // rules out separators, ".." and alternative spellings of the same UUID.
  if (!parsed || uuid::to_hyphenated(*parsed) != token) fail(kBadToken);
  const fs::path staging = exports_dir() / token;

  const ImportSummary summary = sync::local_operation::run_local_operation([&] {
    std::unique_lock library(policy.switch_mutex());
    const auto current = policy.trusted_root();
    // The library may have been switched between the first check and taking the lock, so the root
    // is compared again. From here the mutex is held until the import has returned.
    if (!current || !path_policy::same_path(*current, trusted)) fail(kLibrarySwitchedImport);
    const std::string folder = import_folder_name();
    // An existing folder of that name is refused, so imported files are not mixed into it.
    if (note_repository::exists_no_follow(*current / folder)) fail(kFolderTaken);
    const fs::path restore = staging / kRestoreName;
    // restore.zip is ours: it goes whatever the outcome.
    struct RemoveRestore {
      fs::path path;
      ~RemoveRestore() {
        // Removal reports through an error code because an exception leaving a destructor would
        // end the program.
        std::error_code ignored;
        fs::remove(path, ignored);
      }
    } cleanup{restore};
    validate_notes_zip(staging / kImportName, restore, folder);
    // A note at a time into a growing database: unmapped, the pages the
    // writer touches stay in its bounded page cache, not in mapped memory.
    db::UnmappedWriter unmapped(db.writer);
    // Locals are destroyed in reverse order, so the writer guard ends first, then restore.zip is
    // removed, and the library lock is released last.
    return import_zip_archive(restore, *current, db);
  });
  return summary;
}

}  // namespace quillora::exports
