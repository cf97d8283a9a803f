/*
 * Imports notes and attachments from picked files, a directory or a ZIP archive into the notes
 * root. The handlers check grants and paths, then directory and ZIP entries are sorted into notes,
 * attachments and skipped files. Notes pass through import_one_note to import_text_note, which
 * converts, saves and indexes them under the writer lock; attachments go through copy_attachment.
 * Both report into one ImportSummary, so a bad item becomes a failure entry while the rest go on.
 * import_note stands apart: it saves a single file and throws on failure.
 */
#include "commands/import_commands.h"

#include <archive.h>
#include <fcntl.h>
#include <unistd.h>
#include <archive_entry.h>

#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>

#include "access/grants.h"
#include "access/path_policy.h"
#include "commands/file_commands_frame.h"
#include "commands/file_commands_resources.h"
#include "commands/html_import.h"
#include "commands/import_paths.h"
#include "core/error.h"
#include "core/path_text.h"
#include "core/text.h"
#include "core/time.h"
#include "core/zip.h"
#include "db/database.h"
#include "library/knowledge_metadata.h"
#include "library/library_metadata.h"
#include "library/note_repository.h"
#include "library/note_repository_atomic.h"
#include "library/portable_names.h"
#include "library/resource_dirs.h"
#include "shell/command_args.h"

namespace quillora::commands {
namespace fs = std::filesystem;
using text::ascii_lower;
using text::is_valid_utf8;
using text::to_u32;
using text::to_utf8;
using text::trim_white_space;

namespace {

// The kPicked texts belong to import_note, which throws them. The versions without Picked go into
// the failure entries of the batch imports.
constexpr std::string_view kPickedTypeRefused = "仅支持 Markdown、TXT 和 HTML 文件";
constexpr std::string_view kTypeRefused = "仅支持 Markdown、TXT、HTML 文件";
constexpr std::string_view kPickedTooLarge = "单个导入文件不能超过 16 MB";
constexpr std::string_view kTooLarge = "单篇导入文本不能超过 16 MB";
constexpr std::string_view kNotUtf8 = "导入文件不是有效 UTF-8 文本";
constexpr std::string_view kUnsafePath = "导入路径不安全";
constexpr std::string_view kBadFileName = "导入文件名无效";
constexpr std::string_view kNoRelativePath = "无法生成相对路径";
constexpr std::string_view kWalkLabel = "目录扫描";
constexpr std::string_view kNotADirectory = "所选路径不是目录";
constexpr std::string_view kLibraryAsSource = "不能把当前笔记库作为导入来源；请另选外部导出目录";
constexpr std::string_view kDefaultNoteName = "导入笔记";
constexpr std::string_view kAttachmentDirFailed = "创建附件目录失败: ";
constexpr std::string_view kNotAZip = "无法读取 ZIP 压缩包";
constexpr std::string_view kZipCorrupt = "ZIP 压缩包已损坏或已加密: ";
constexpr std::string_view kZipTooManyEntries = "ZIP 压缩包中的条目过多";
constexpr std::string_view kZipTooLarge = "ZIP 压缩包解压后的总大小超过限制";


// Returns the extension without its dot, as is_html and is_markdown expect: "Report.HTML" gives
// "html", and a name without an extension gives an empty string.
std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return ascii_lower(ext);
}

bool is_html(std::string_view ext) { return ext == "htm" || ext == "html"; }
// Plain text counts as Markdown because its content is taken over without conversion.
bool is_markdown(std::string_view ext) { return ext == "md" || ext == "markdown" || ext == "txt"; }

std::string now_text() { return quillora::time::rfc3339_local(std::chrono::system_clock::now()); }

// The times are the moment of import, not those of the source file. Fields not set here keep their
// defaults.
db::NoteListItem list_item(const note_repository::SavedNote& saved) {
  db::NoteListItem item;
  item.id = saved.id;
  item.title = saved.title;
  item.file_path = saved.file_path;
  item.created_at = now_text();
  item.updated_at = now_text();
  return item;
}

// The note text of an imported file, or the reason it cannot be one.
std::expected<std::string, std::string> checked_note_text(std::string bytes) {
  if (!is_valid_utf8(bytes)) return std::unexpected(std::string(kNotUtf8));
  return bytes;
}

// Reads a whole note file, or returns the reason it cannot be imported. The caller supplies the
// text for an oversized file, since single and batch imports word it differently.
std::expected<std::string, std::string> read_note_bytes(const fs::path& source, std::string_view too_large) {
  std::error_code ec;
  const auto size = fs::file_size(source, ec);
  if (ec) return std::unexpected(ec.message());
  // Checked before reading, so an oversized file is never loaded. The length is tested again after
  // the read, because the file may have grown meanwhile.
  if (size > kMaxImportNoteBytes) return std::unexpected(std::string(too_large));
  std::ifstream in(source, std::ios::binary);
  if (!in) return std::unexpected(std::string(kNotUtf8));
  std::string bytes;
  bytes.reserve(size);
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad() || bytes.size() > kMaxImportNoteBytes) return std::unexpected(std::string(kNotUtf8));
  return checked_note_text(std::move(bytes));
}


using file_frame::db_of;
using file_frame::policy_of;

Json reply(const ImportSummary& summary) { return summary; }

// Copies an attachment beside the imported notes unless its place is taken.
std::error_code fsync_path(const fs::path& path) {
  // Read access is enough for fsync and lets the same function flush a directory, which cannot be
  // opened for writing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  const int rc = ::fsync(fd);
  // Saved at once, because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  return rc == 0 ? std::error_code{} : std::error_code{err, std::generic_category()};
}

// Places one attachment under root and ends in a copied count, a skipped count or a failure entry.
// The write callback receives the side file's path, not the final one, and must create and fill
// that file. If it throws, the exception passes through to the caller and the guard still removes
// the side file.
void copy_attachment(ImportSummary& summary, const std::string& text, const fs::path& rel, const fs::path& root,
                     const std::function<std::error_code(const fs::path&)>& write) {
  auto clean = normalize_import_rel_path(rel);
  if (!clean) return summary.push_failure(text, clean.error());
  const fs::path dest = root / *clean;
  std::error_code ec;
  // The link itself is examined, so even a dangling link counts as a taken place. A failed lookup,
  // as for a missing file, goes on to the copy.
  if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found && !ec) {
    ++summary.skipped;
    return;
  }
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return summary.push_failure(text, std::string(kAttachmentDirFailed) + ec.message());
  // A hidden side file, flushed, then a rename that never replaces: a file
  // that appeared meanwhile stays, and a cut copy is never visible.
  const fs::path side = dest.parent_path() / (note_repository::side_file_base_name(dest) +
                                              std::string(note_repository::kTempSuffix));
  // Removes the side file on every way out until keep is set, including exceptions. It holds a
  // reference, so side must be declared before it and outlive it.
  struct SideFile {
    const fs::path& path;
    bool keep = false;
    ~SideFile() {
      std::error_code ignored;
      if (!keep) fs::remove(path, ignored);
    }
  } guard{side};
  if (auto err = write(side)) return summary.push_failure(text, attachment_write_error(err));
  // The content is flushed before the rename; otherwise a crash could leave the final name on a
  // file whose data never reached the disk.
  if (auto err = fsync_path(side)) return summary.push_failure(text, attachment_write_error(err));
  if (auto err = note_repository::rename_no_replace(side, dest)) {
    // Another file took the name after the first check. It is left alone and the outcome is the
    // same as there: skipped.
    if (err == std::errc::file_exists) {
      ++summary.skipped;
      return;
    }
    return summary.push_failure(text, attachment_save_error(err));
  }
  // The side name no longer belongs to this copy after the rename, so the guard must not remove
  // it.
  guard.keep = true;
  // Flushing the folder makes the new name itself survive a crash. The result is ignored because
  // the attachment is already in place.
  fsync_path(dest.parent_path());
  ++summary.copiedAttachments;
}

// Counts and records one note, whatever its source; save does the real work for the computed
// target. Since scanned rises first, a note whose target path is refused is still counted, and
// save is then not called. text only labels the failure entry.
void import_one_note(ImportSummary& summary, const std::string& text, const fs::path& rel, const fs::path& root,
                     const std::function<std::expected<db::NoteListItem, std::string>(const fs::path&)>& save) {
  ++summary.scanned;
  auto target = import_target_path(root, rel);
  if (!target) return summary.push_failure(text, target.error());
  auto note = save(*target);
  if (!note) return summary.push_failure(text, note.error());
  ++summary.imported;
  summary.notes.push_back(std::move(*note));
}

// For ZIP entries, which arrive as full paths: "a/node_modules/b.md" is excluded by its middle
// part. walk needs no such check, as it tests each name on the way down.
bool has_excluded_component(const fs::path& rel) {
  for (const auto& part : rel)
    if (is_excluded_import_name(part.string())) return true;
  return false;
}

// Descends depth first. folder changes with each call while top stays the chosen directory, so
// relative paths keep their subfolders: with top "/x/export", the file "/x/export/a/b.md" becomes
// "a/b.md". A folder that cannot be opened becomes one failure entry, and its siblings are still
// visited.
void walk(const fs::path& folder, const fs::path& top, const fs::path& root, db::DbState& db,
          ImportSummary& summary) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return summary.push_failure(std::string(kWalkLabel), path_text::path_to_text(folder) + ": " + ec.message());
  // A failing increment turns the iterator into the end iterator, so the loop stops and the error
  // is reported after it.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (is_excluded_import_name(path.filename().string())) continue;
    std::error_code status_ec;
    // Links are not followed: a link is neither a directory nor a regular file here, so it is
    // passed over and cannot lead the walk out of the folder or into a loop.
    const auto type = fs::symlink_status(path, status_ec).type();
    if (type == fs::file_type::directory) {
      walk(path, top, root, db, summary);
      continue;
    }
    if (type != fs::file_type::regular) continue;
    const std::string text = path_text::path_to_text(path);
    const fs::path rel = path.lexically_relative(top);
    if (rel.empty()) {
      summary.push_failure(text, std::string(kNoRelativePath));
      continue;
    }
    if (is_note_file_extension(path)) {
      import_one_note(summary, text, rel, root,
                      [&](const fs::path& target) { return import_note_file(path, target, root, db); });
    } else if (!is_importable_attachment(path)) {
      ++summary.skipped;
    } else {
      copy_attachment(summary, text, rel, root, [&](const fs::path& dest) {
        std::error_code copy_ec;
        // The destination here is the side file chosen by copy_attachment. With no copy option
        // set, an existing file there is an error and is not overwritten.
        fs::copy_file(path, dest, fs::copy_options::none, copy_ec);
        return copy_ec;
      });
    }
  }
  if (ec) summary.push_failure(std::string(kWalkLabel), path_text::path_to_text(folder) + ": " + ec.message());
}

// Reads a ZIP archive entry by entry, counting every decompressed byte
// against the caps; declared sizes are never looked at.
zip::Reader open_import_zip(const fs::path& file) {
  return zip::Reader(file,
                     {.max_entries = kMaxZipEntries,
                      .max_total_bytes = kMaxZipTotalBytes,
                      .max_ratio = kMaxZipRatio,
                      .ratio_grace_bytes = kZipRatioGraceBytes},
                     {.open_failed = std::string(kNotAZip),
                      .corrupt_prefix = std::string(kZipCorrupt),
                      .too_many_entries = std::string(kZipTooManyEntries),
                      .too_large = std::string(kZipTooLarge)});
}

// An entry name as a relative path, or nullopt when it could leave the
// target (absolute, a drive or "..").
std::optional<fs::path> safe_entry_path(std::string name) {
  // Backslashes become slashes first, so names written on Windows are split and tested like the
  // others.
  for (char& c : name)
    if (c == '\\') c = '/';
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path rel;
  std::size_t start = 0;
  // The bound includes name.size() so that a trailing slash yields one last empty part, which is
  // dropped. "a/" gives "a", and "a//./b.md" gives "a/b.md".
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    // Any part with a colon as its second character is refused, not only the first one, so
    // "a/C:/b" fails too.
    if (part.size() >= 2 && part[1] == ':') return std::nullopt;
    if (!part.empty() && part != ".") rel /= part;
    start = end + 1;
  }
  // May be empty, as for "./"; the caller must test for that before using it as a file path.
  return rel;
}

Json import_note_handler(shell::CommandContext& ctx, const Json& args) {
  const auto source_path = shell::required_arg<std::string>(ctx, args, "sourcePath");
  const auto grant = shell::required_arg<std::string>(ctx, args, "sourceGrant");
  auto db = db_of(ctx);
  auto policy = policy_of(ctx);
  const fs::path source = path_policy::check_granted_path(*policy, source_path, grant);
  const std::string ext = lower_extension(source);
  // Tested before the file is read, so an unsupported type costs no reading or conversion.
  if (!is_html(ext) && !is_markdown(ext)) throw Error(std::string(kPickedTypeRefused));
  auto text = read_note_bytes(source, kPickedTooLarge);
  if (!text) throw Error(text.error());
  std::string content = is_html(ext) ? html_to_markdown_import(*text) : std::move(*text);
  const fs::path root = policy->notes_root();
  std::string stem = source.stem().string();
  // The file name doubles as the note's name, so an empty or non-UTF-8 stem falls back to a fixed
  // one.
  if (stem.empty() || !is_valid_utf8(stem)) stem = kDefaultNoteName;
  const fs::path target =
      resource_dirs::unique_resource_path(root, resource_dirs::sanitize_resource_stem(stem) + ".md");
  // The target's name can differ from the source's by now. When it carries kShortMarker, the
  // source stem is handed to ensure_title_heading so the full title is kept in the text.
  if (target.stem().string().find(portable_names::kShortMarker) != std::string::npos)
    content = note_repository::ensure_title_heading(stem, content);
  note_repository::SavedNote saved;
  {
    // Only the save runs under the writer lock; reading and converting came before it, so a large
    // file does not hold up other writers.
    std::lock_guard lock(db->writer->mutex);
    saved = note_repository::save_note(*db->writer->connection, target, content);
  }
  return list_item(saved);
}

Json import_notes_from_files_handler(shell::CommandContext& ctx, const Json& args) {
  const auto files = shell::required_arg<std::vector<path_policy::GrantedPath>>(ctx, args, "files");
  auto db = db_of(ctx);
  auto policy = policy_of(ctx);
  const fs::path root = policy->notes_root();
  ImportSummary summary;
  summary.source = std::string(kSelectedFilesSource);
  for (const auto& file : files) {
    fs::path source;
    try {
      // Each file brings its own grant. A refusal is recorded for that file, and the loop goes on
      // with the next.
      source = path_policy::check_granted_path(*policy, file.path, file.grant);
    } catch (const Error& e) {
      summary.push_failure(file.path, e.what());
      continue;
    }
    const std::string text = path_text::path_to_text(source);
    if (!source.has_filename()) {
      ++summary.scanned;
      summary.push_failure(text, std::string(kBadFileName));
      continue;
    }
    // Only the file name is passed as the relative path, so the folders the file came from are not
    // rebuilt in the library.
    import_one_note(summary, text, source.filename(), root,
                    [&](const fs::path& target) { return import_note_file(source, target, root, *db); });
  }
  return reply(summary);
}

Json import_notes_from_directory_handler(shell::CommandContext& ctx, const Json& args) {
  const auto source_path = shell::required_arg<std::string>(ctx, args, "sourcePath");
  const auto grant = shell::required_arg<std::string>(ctx, args, "sourceGrant");
  auto db = db_of(ctx);
  auto policy = policy_of(ctx);
  std::error_code ec;
  // The grant and the comparison with the library below both use the resolved folder, so a link to
  // the library is recognised as the library.
  const fs::path folder = fs::canonical(source_path, ec);
  if (ec) throw Error("无法解析目录 " + source_path + ": " + ec.message());
  // Comes before the grant is consumed, so picking something that is not a directory does not
  // spend it.
  if (!fs::is_directory(folder, ec)) throw Error(std::string(kNotADirectory));
  path_policy::consume_grant(*policy, folder, grant, path_policy::GrantPurpose::ImportDirectory);
  const fs::path root = policy->notes_root();
  if (same_canonical_path(folder, root)) throw Error(std::string(kLibraryAsSource));
  return reply(import_directory(folder, root, *db));
}

Json import_notes_from_zip_handler(shell::CommandContext& ctx, const Json& args) {
  const auto source_path = shell::required_arg<std::string>(ctx, args, "sourcePath");
  const auto grant = shell::required_arg<std::string>(ctx, args, "sourceGrant");
  auto db = db_of(ctx);
  auto policy = policy_of(ctx);
  const fs::path archive = path_policy::check_granted_path(*policy, source_path, grant);
  // The case of the extension does not matter: "Export.ZIP" is accepted.
  if (text::ascii_lower(archive.extension().native()) != ".zip") throw Error("请选择 ZIP 导入包");
  return reply(import_zip_archive(archive, policy->notes_root(), *db));
}

}  // namespace

// Tells whether one path component is left out of an import; full paths must be split by the
// caller. The name is lowered before comparing, so kLibraryFolder and kSidecarPrefix must
// themselves be lower case to match.
bool is_excluded_import_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (lower.starts_with('.') || lower == "__macosx" || lower == "node_modules") return true;
  // The program's own files: the library folder and tag sidecars.
  if (lower == library_metadata::kLibraryFolder) return true;
  // Both ends must match: an ordinary .json file without the sidecar prefix is not excluded here.
  return lower.starts_with(library_metadata::kSidecarPrefix) && lower.ends_with(".json");
}

// The common last step for notes from disk and from ZIP archives. source_name supplies only the
// extension and the title, so a path inside an archive serves as well as a real file; nothing is
// read from it.
std::expected<db::NoteListItem, std::string> import_text_note(const fs::path& source_name, std::string content,
                                                              const fs::path& target, const fs::path& root,
                                                              db::DbState& db) {
  const std::string ext = lower_extension(source_name);
  if (is_html(ext)) {
    content = html_to_markdown_import(content);
  } else if (!is_markdown(ext)) {
    return std::unexpected(std::string(kTypeRefused));
  }
  // A target name carrying kShortMarker does not spell the original title, so that title is put
  // into the content before saving.
  if (target.stem().string().find(portable_names::kShortMarker) != std::string::npos) {
    std::string title = source_name.stem().string();
    if (title.empty() || !is_valid_utf8(title)) title = portable_names::kUntitled;
    content = note_repository::ensure_title_heading(title, content);
  }
  try {
    // One lock covers the save, the metadata and the index record, so no other holder of this
    // mutex sees the note half registered.
    std::lock_guard lock(db.writer->mutex);
    db::Connection& conn = *db.writer->connection;
    const auto saved = note_repository::save_note(conn, target, content);
    (void)index::update_knowledge_metadata(conn, saved.id, saved.title, saved.file_path, content);
    // Receives the content after conversion and any added heading, the same text given to
    // save_note, so the record describes the stored note and not the source file.
    db::queries::record_index_state(conn, root, saved.file_path, content);
    return list_item(saved);
  } catch (const std::exception& e) {
    // Exceptions become a return value here, so one note that fails to save does not end a batch.
    return std::unexpected(std::string(e.what()));
  }
}

// Reads and checks the source before import_text_note takes the lock; a file that cannot be read
// leaves the library untouched.
std::expected<db::NoteListItem, std::string> import_note_file(const fs::path& source, const fs::path& target,
                                                              const fs::path& root, db::DbState& db) {
  auto text = read_note_bytes(source, kTooLarge);
  if (!text) return std::unexpected(text.error());
  return import_text_note(source, std::move(*text), target, root, db);
}

ImportSummary import_directory(const fs::path& folder, const fs::path& root, db::DbState& db) {
  ImportSummary summary;
  summary.source = path_text::path_to_text(folder);
  // The folder is passed twice: as the place to start and as the base for relative paths.
  walk(folder, folder, root, db, summary);
  return summary;
}

// Handles the entries in archive order in a single pass. An entry's data can only be read while it
// is the current one, so each note or attachment is finished before the next call to
// reader.next().
ImportSummary import_zip_archive(const fs::path& archive, const fs::path& root, db::DbState& db) {
  ImportSummary summary;
  summary.source = path_text::path_to_text(archive);
  zip::Reader reader = open_import_zip(archive);
  while (archive_entry* entry = reader.next()) {
    const char* raw = archive_entry_pathname(entry);
    // A missing name becomes empty text, which safe_entry_path refuses, so the entry is reported
    // as a failure.
    const std::string name = raw ? raw : "";
    // Folder and link entries are dropped. Folders an attachment needs are created from its own
    // path in copy_attachment.
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const auto rel = safe_entry_path(name);
    if (!rel) {
      summary.push_failure(name, std::string(kUnsafePath));
      continue;
    }
    if (rel->empty()) continue;
    if (has_excluded_component(*rel)) continue;
    if (is_note_file_extension(*rel)) {
      std::string bytes;
      // The text is collected before import_one_note, but an oversized note is refused inside the
      // callback, so it still counts as scanned and gets its failure entry.
      const bool whole = reader.read(kMaxImportNoteBytes, [&](std::string_view part) { bytes.append(part); });
      import_one_note(summary, name, *rel, root, [&](const fs::path& target) -> std::expected<db::NoteListItem, std::string> {
        if (!whole) return std::unexpected(std::string(kTooLarge));
        // Moving bytes out is fine because import_one_note calls save at most once.
        auto text = checked_note_text(std::move(bytes));
        if (!text) return std::unexpected(text.error());
        return import_text_note(*rel, std::move(*text), target, root, db);
      });
    } else if (!is_importable_attachment(*rel)) {
      ++summary.skipped;
    } else {
      copy_attachment(summary, name, *rel, root, [&](const fs::path& dest) {
        std::ofstream out(dest, std::ios::binary | std::ios::trunc);
        if (!out) return std::make_error_code(std::errc::io_error);
        try {
          reader.read(kMaxZipTotalBytes, [&](std::string_view part) { out.write(part.data(), part.size()); });
        } catch (...) {
          // An exception from the reader, unlike an ordinary write error, ends the whole import.
          // The partly written file is closed and removed first, then the exception goes on to the
          // caller.
          out.close();
          std::error_code ignored;
          fs::remove(dest, ignored);
          throw;
        }
        // Closing comes before the test because buffered data may fail to reach the file only at
        // this point; the stream state then covers every write.
        out.close();
        return out ? std::error_code{} : std::make_error_code(std::errc::io_error);
      });
    }
  }
  return summary;
}

// Compares after resolving links and "..", so different spellings of one place are equal. If
// either path cannot be resolved the answer is false, even when both texts are identical.
bool same_canonical_path(const fs::path& a, const fs::path& b) {
  std::error_code ec_a;
  std::error_code ec_b;
  const fs::path ca = fs::canonical(a, ec_a);
  const fs::path cb = fs::canonical(b, ec_b);
  if (ec_a || ec_b) return false;
  return ca == cb;
}

std::vector<shell::CommandEntry> import_commands() {
  using shell::CommandMode;
  return {
      {"import_note", CommandMode::Sync, import_note_handler},
      {"import_notes_from_directory", CommandMode::Sync, import_notes_from_directory_handler},
      {"import_notes_from_files", CommandMode::Sync, import_notes_from_files_handler},
      {"import_notes_from_zip", CommandMode::Sync, import_notes_from_zip_handler},
  };
}

}  // namespace quillora::commands
