/*
 * Brings notes and attachments into the library from picked files, a folder or a ZIP archive, and
 * saves text handed over by other importers. In the bulk imports a note goes through note_target
 * and import_text_note to save_note, and an attachment through copy_attachment, which fills a side
 * file and renames it. The granted entry points check the user's grant before they read the
 * source; the plain ones take their paths as given. One bad entry becomes a row of the
 * ImportSummary passed along, while a source that cannot be used at all throws. Saves take the
 * writer mutex, so a caller must not hold it already.
 */
#include "export/local_import.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/file_read.h"
#include "platform/durable_file.h"
#include "platform/fd.h"
#include "access/grants.h"
#include "access/path_policy.h"
#include "export/html_import.h"
#include "export/notes_archive.h"
#include "core/error.h"
#include "core/path_text.h"
#include "core/text.h"
#include "core/time.h"
#include "core/zip.h"
#include "db/database.h"
#include "library/library_metadata.h"
#include "library/note_repository.h"
#include "library/own_names.h"
#include "library/portable_names.h"
#include "library/resource_dirs.h"
#include "db/listings.h"

namespace quillora::exports {
namespace fs = std::filesystem;
using text::ascii_lower;
using text::is_valid_utf8;
using text::to_u32;
using text::to_utf8;
using text::trim_white_space;

namespace {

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
constexpr std::string_view kZipOpenFailed = "无法打开 ZIP: ";
constexpr std::string_view kZipUnreadable = "无法读取 ZIP: ";
constexpr std::string_view kZipEntryLabel = "ZIP 条目 ";
constexpr std::string_view kZipNoteNotUtf8 = "不是有效 UTF-8 文本: ";
constexpr std::string_view kAttachmentTooLarge = "单个附件不能超过 64 MB";
const std::string kAttachmentCreateFailed = "创建附件失败: ";

std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return ascii_lower(ext);
}

bool is_html(std::string_view ext) { return ext == "htm" || ext == "html"; }
// Plain text counts as Markdown because its text is stored without conversion.
bool is_markdown(std::string_view ext) { return ext == "md" || ext == "markdown" || ext == "txt"; }

std::string now_text() { return quillora::time::rfc3339_local(std::chrono::system_clock::now()); }

// Both times are the moment of the import, not those of the source file.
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

// The size is asked first, so that a file over the limit gets the caller's wording without being
// read. The read is capped as well, since the file can grow in between. A file of exactly
// kMaxImportNoteBytes passes.
std::expected<std::string, std::string> read_note_bytes(const fs::path& source, std::string_view too_large) {
  std::error_code ec;
  const auto size = fs::file_size(source, ec);
  if (ec) return std::unexpected(ec.message());
  if (size > kMaxImportNoteBytes) return std::unexpected(std::string(too_large));
  auto bytes = platform::read_file_capped(source, kMaxImportNoteBytes);
  if (!bytes) return std::unexpected(std::string(kNotUtf8));
  return checked_note_text(std::move(*bytes));
}


// Flushes a written file to the disk: the error, or none.
std::error_code flush_file(const fs::path& path) {
  // A new read-only descriptor is enough, since a flush concerns the file and not the descriptor
  // that wrote it. This way a copy made by fs::copy_file, which gives out no descriptor, can be
  // flushed too.
  const platform::Fd fd = platform::open_path(path, O_RDONLY);
  if (!fd) return platform::last_errno();
  return platform::durable_file::flush(fd.get());
}

// Writes one attachment into `side`; the failure row's text otherwise.
using AttachmentWriter = std::function<std::expected<void, std::string>(const fs::path& side)>;

// Copies an attachment beside the imported notes unless its place is taken.
void copy_attachment(ImportSummary& summary, const std::string& text, const fs::path& rel, const fs::path& root,
                     const AttachmentWriter& write) {
  // The outside path is cleaned before the library is looked at, so the conflict check and the
  // copy see the same names. The parameter text is only the label of the failure rows.
  auto clean = normalize_import_rel_path(rel);
  if (!clean) return summary.push_failure(text, clean.error());
  if (auto conflict = import_path_conflict(root, *clean); !conflict.empty())
    return summary.push_failure(text, import_conflict_text(conflict));
  const fs::path dest = root / *clean;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link also counts as a taken place. If the
  // status cannot be read the copy is still tried, and the rename below refuses to replace a file.
  if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found && !ec) {
    ++summary.skipped;
    return;
  }
  platform::durable_file::create_folders(dest.parent_path(), ec);
  if (ec) return summary.push_failure(text, std::string(kAttachmentDirFailed) + ec.message());
  // A hidden side file, flushed, then a rename that never replaces: a file
  // that appeared meanwhile stays, and a cut copy is never visible.
  const fs::path side = platform::durable_file::side_path(dest);
  // Removes the side file on every way out before the rename has worked, a half-written one
  // included. After the rename the side name is gone, and keep switches the removal off.
  struct SideFile {
    const fs::path& path;
    bool keep = false;
    ~SideFile() {
      std::error_code ignored;
      if (!keep) fs::remove(path, ignored);
    }
  } guard{side};
  if (auto written = write(side); !written) return summary.push_failure(text, written.error());
  // The data must reach the disk before the rename, or a power loss could leave the final name on
  // an incomplete file.
  if (auto err = flush_file(side)) return summary.push_failure(text, attachment_save_error(err));
  if (auto err = platform::durable_file::rename_entry_no_replace(side, dest)) {
    // Losing the race for the name counts as skipped, just like a place found taken at the start.
    if (err == std::errc::file_exists) {
      ++summary.skipped;
      return;
    }
    return summary.push_failure(text, attachment_save_error(err));
  }
  guard.keep = true;
  // The rename is an entry in the folder, so the folder is synced too for the new name to outlast
  // a crash.
  platform::durable_file::sync_folder(dest.parent_path());
  ++summary.copiedAttachments;
}

// import_target_path, refused with the conflicting path when a folder of the
// target is a file in the library.
std::expected<fs::path, std::string> note_target(const fs::path& root, const fs::path& rel) {
  auto target = import_target_path(root, rel);
  if (!target) return target;
  // The check runs on the target made relative to root again, because import_target_path may have
  // changed the names in rel while cleaning them.
  if (auto conflict = import_path_conflict(root, target->lexically_relative(root)); !conflict.empty())
    return std::unexpected(import_conflict_text(conflict));
  return target;
}

void import_one_note(ImportSummary& summary, const std::string& text, const fs::path& rel, const fs::path& root,
                     const std::function<std::expected<db::NoteListItem, std::string>(const fs::path&)>& save) {
  // Counted before anything can fail, so each note ends as either imported or a failure row.
  // Attachments do not count as scanned; they show up in copiedAttachments, skipped or failed.
  ++summary.scanned;
  auto target = note_target(root, rel);
  if (!target) return summary.push_failure(text, target.error());
  auto note = save(*target);
  if (!note) return summary.push_failure(text, note.error());
  ++summary.imported;
  summary.notes.push_back(std::move(*note));
}

// Goes down folder by folder, while top stays the folder first given: with top "/in", the file
// "/in/a/b.md" keeps the relative path "a/b.md", so the subfolders are rebuilt in the library.
void walk(const fs::path& folder, const fs::path& top, const fs::path& root, db::DbState& db,
          ImportSummary& summary) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return summary.push_failure(std::string(kWalkLabel), path_text::path_to_text(folder) + ": " + ec.message());
  // An increment that fails sets ec and makes the iterator equal to end, so the loop stops and the
  // row after it reports the folder as not fully read.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path path = it->path();
    // Tested before the type, so that an excluded folder is not entered. Excluded names are not
    // counted as skipped.
    if (is_excluded_import_name(path.filename().string())) continue;
    // A code of its own, because ec must keep the result of the iteration for the check after the
    // loop.
    std::error_code status_ec;
    // Links are not followed: a link is neither a directory nor a regular file here, so it is
    // passed over. This keeps the walk out of link cycles and inside the picked folder.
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
      copy_attachment(summary, text, rel, root, [&](const fs::path& dest) -> std::expected<void, std::string> {
        std::error_code copy_ec;
        // With no options set, an existing file at the side path is an error and is not
        // overwritten.
        fs::copy_file(path, dest, fs::copy_options::none, copy_ec);
        if (copy_ec) return std::unexpected(attachment_write_error(copy_ec));
        return {};
      });
    }
  }
  if (ec) summary.push_failure(std::string(kWalkLabel), path_text::path_to_text(folder) + ": " + ec.message());
}

// The row text of an entry the reader refuses: its own words for an entry
// that cannot be opened, a verification failure for damaged data.
std::string entry_read_error(const zip::ReadError& e) {
  if (e.kind() == zip::ReadFailure::entry) return e.what();
  return zip_verify_error(trim_white_space(e.what()));
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

enum class EntryName { Directory, Skipped, Usable };

// How an entry's stored name is taken: a directory (counted nowhere), a name
// that is passed over (NUL, a drive, device or root prefix, any "..", a dot
// component, __MACOSX and the program's own files, the export manifest among
// them), or a usable relative path.
EntryName judge_entry_name(std::string_view name) {
  // Comes first, so that a name ending in a separator is a directory whatever else it holds, "../"
  // included. No folder is made for it; folders come into being with the files below them.
  if (!name.empty() && is_separator(name.back())) return EntryName::Directory;
  if (name.empty()) return EntryName::Skipped;
  if (is_separator(name.front())) return EntryName::Skipped;
  // Any character before the colon counts, not just a letter.
  if (name.size() >= 2 && name[1] == ':') return EntryName::Skipped;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    const std::string_view part = name.substr(start, end - start);
    // One bad component passes over the whole entry, at any depth: "docs/.git/config" is skipped
    // for its second part. Empty parts, as in "a//b.md", are let through here and dropped later by
    // normalize_import_rel_path.
    if (part == ".." || (!part.empty() && (is_excluded_import_name(part) || own_names::has_own_prefix(part))))
      return EntryName::Skipped;
    start = end + 1;
  }
  return EntryName::Usable;
}

// The offset counts from 0: for "ab" followed by the byte 0xFF two code points pass and the text
// ends in "byte 2". Meant for text already found invalid; valid text would give its own length.
std::string utf8_error_text(std::string_view bytes) {
  std::size_t valid = 0;
  // Find the longest valid prefix by whole code points.
  while (valid < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[valid]);
    // The high bits of the lead byte give the length of the sequence. A stray continuation byte or
    // an impossible lead gives 0, which ends the scan; is_valid_utf8 then judges the sequence as a
    // whole.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || valid + len > bytes.size() || !is_valid_utf8(bytes.substr(valid, len))) break;
    valid += len;
  }
  return "invalid UTF-8 at byte " + std::to_string(valid);
}

// Streams the entry into a new side file, at most its declared size (which
// the caller checked against the attachment cap).
std::expected<void, std::string> write_entry_file(const zip::Archive& archive, const zip::CentralEntry& entry,
                                                  const fs::path& side) {
  // O_EXCL makes the open fail if the side file exists, so no other file's data is written over.
  // On a later failure the file is left for the guard in copy_attachment to remove.
  const platform::Fd fd = platform::open_path(side, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!fd) return std::unexpected(kAttachmentCreateFailed + platform::last_errno().message());
  std::error_code write_ec;
  try {
    archive.copy_entry(entry, [&](std::string_view part) {
      // After the first write error the remaining parts are dropped, so the first error is the one
      // reported once copy_entry has returned.
      if (!write_ec) write_ec = platform::durable_file::write_fully(fd.get(), part);
    });
  } catch (const zip::ReadError& e) {
    return std::unexpected(entry_read_error(e));
  }
  if (write_ec) return std::unexpected(attachment_write_error(write_ec));
  return {};
}

}  // namespace

// Adds without wrapping and tells whether the sum is still within kMaxZipTotalBytes. With total 5
// below the 64-bit maximum and size 10, a plain sum would wrap to 4 and pass; here total stays at
// the maximum and the answer is false.
bool add_zip_declared_size(std::uint64_t& total, std::uint64_t size) {
  total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                   : total + size;
  return total <= kMaxZipTotalBytes;
}

// Finds the first folder of rel that exists in the library as something else, or gives an empty
// text. For "a/b/c.md" it looks at "a" and "a/b", but not at the file itself. A link in a folder's
// place is a conflict too, even one that leads to a directory.
std::string import_path_conflict(const fs::path& root, const fs::path& rel) {
  fs::path prefix;
  fs::path at = root;
  const fs::path folders = rel.parent_path();
  for (const fs::path& part : folders) {
    if (part.empty()) continue;
    prefix /= part;
    at /= part;
    std::error_code ec;
    const auto type = fs::symlink_status(at, ec).type();
    // Below a missing folder nothing can exist, so the search ends. An unreadable status ends it
    // too and is left for the folder creation to report.
    if (type == fs::file_type::not_found || ec) return {};
    if (type != fs::file_type::directory) return path_text::path_to_text(prefix);
  }
  return {};
}

std::string import_conflict_text(std::string_view path) { return "导入路径与已有文件冲突: " + std::string(path); }

bool is_excluded_import_name(std::string_view name) {
  // Lower-cased so that "Node_Modules" matches too; the test for own names gets the name as it was
  // written.
  const std::string lower = ascii_lower(name);
  if (lower.starts_with('.') || lower == "__macosx" || lower == "node_modules") return true;
  // The program's own files (the library folder, tag sidecars, …), as in an archive.
  return own_names::has_own_prefix(name);
}

// source_name is not opened: its extension decides whether the content is converted, and its stem
// can serve as the title. The target must already be chosen, as by note_target.
std::expected<db::NoteListItem, std::string> import_text_note(const fs::path& source_name, std::string content,
                                                              const fs::path& target, const fs::path& root,
                                                              db::DbState& db) {
  const std::string ext = lower_extension(source_name);
  if (is_html(ext)) {
    content = html_to_markdown_import(content);
  } else if (!is_markdown(ext)) {
    return std::unexpected(std::string(kTypeRefused));
  }
  // The title comes from the source name, since a target stem with the short marker is not the
  // title as written. This follows the conversion, so that the heading is added to Markdown and
  // not to HTML.
  if (target.stem().string().find(portable_names::kShortMarker) != std::string::npos) {
    std::string title = source_name.stem().string();
    if (title.empty() || !is_valid_utf8(title)) title = portable_names::kUntitled;
    content = note_repository::ensure_title_heading(title, content);
  }
  try {
    // The mutex guards the one writer connection. Conversion is finished by now, so other writers
    // wait only for the save.
    std::lock_guard lock(db.writer->mutex);
    db::Connection& conn = *db.writer->connection;
    // The row, its knowledge metadata and its index state in the save's one transaction.
    return list_item(note_repository::save_note(conn, target, content, root));
  } catch (const std::exception& e) {
    // Turned into text so that in a bulk import one note that cannot be saved does not end the
    // run.
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<db::NoteListItem, std::string> import_note_file(const fs::path& source, const fs::path& target,
                                                              const fs::path& root, db::DbState& db) {
  auto text = read_note_bytes(source, kTooLarge);
  if (!text) return std::unexpected(text.error());
  return import_text_note(source, std::move(*text), target, root, db);
}

ImportSummary import_directory(const fs::path& folder, const fs::path& root, db::DbState& db) {
  ImportSummary summary;
  summary.source = path_text::path_to_text(folder);
  // The folder is passed twice: as the place to start and as the fixed base of the relative paths.
  walk(folder, folder, root, db, summary);
  return summary;
}

// Works in two stages: the directory and the declared sizes are checked for the whole archive,
// where a failure throws, then the entries are imported one by one, where a failure adds a row.
ImportSummary import_zip_archive(const fs::path& archive, const fs::path& root, db::DbState& db) {
  std::optional<zip::Archive> zip_file;
  try {
    zip_file.emplace(platform::zip_file_source(archive));
  } catch (const zip::ReadError& e) {
    throw Error(std::string(kZipOpenFailed) + e.what());
  }
  zip::CentralDirectory directory;
  try {
    // The size limit is left open here because the declared sizes are added up below; only the
    // number of entries is limited by this call.
    directory = zip_file->read_directory(std::numeric_limits<std::uint64_t>::max(), kMaxZipEntries, kZipTooManyEntries);
  } catch (const zip::LimitError&) {
    // Passed on as it is, so that its text does not get the prefix for an unreadable archive.
    throw;
  } catch (const Error& e) {
    throw Error(std::string(kZipUnreadable) + e.what());
  }
  // The archive is judged whole before anything is written.
  std::uint64_t declared = 0;
  for (const auto& e : directory.entries)
    if (!add_zip_declared_size(declared, e.uncompressed_size)) throw Error(std::string(kZipTooLarge));
  const std::vector<std::optional<std::string>> names = zip::decode_entry_names(directory);

  ImportSummary summary;
  summary.source = path_text::path_to_text(archive);
  for (const zip::CentralEntry& record : directory.entries) {
    const zip::CentralEntry* cd = &record;
    // The rows of encrypted entries show the entry's index, as this test comes before the name is
    // looked at.
    const std::string label = std::string(kZipEntryLabel) + std::to_string(cd->index);
    // Method 99 is the AES form of encryption.
    if (cd->encrypted() || cd->method == 99) {
      summary.push_failure(label, std::string(zip::kEntryEncrypted));
      continue;
    }
    // Falls back to the stored bytes when the name has no decoded form. Invalid sequences are
    // replaced, so the name is valid UTF-8 both as a path and in the rows.
    const std::string name = text::lossy_utf8(names[cd->index].value_or(cd->raw_name));
    // Looked for in the stored bytes, whatever decoding made of them. A NUL would end the name
    // early in system calls, so the checks would see another name than the file system.
    const bool has_nul = cd->raw_name.find('\0') != std::string::npos;
    const EntryName kind = has_nul ? EntryName::Skipped : judge_entry_name(name);
    if (kind == EntryName::Directory) continue;
    // Entries that are not regular files, such as links, are counted as skipped and not created in
    // the library.
    if (kind == EntryName::Skipped || !cd->is_regular_file()) {
      ++summary.skipped;
      continue;
    }
    const fs::path rel(name);
    if (is_note_file_extension(rel)) {
      ++summary.scanned;
      // Tested on the declared size before unpacking, because a note is gathered in memory as a
      // whole.
      if (cd->uncompressed_size > kMaxImportNoteBytes) {
        summary.push_failure(name, std::string(kTooLarge));
        continue;
      }
      std::string bytes;
      try {
        zip_file->copy_entry(*cd, [&](std::string_view part) { bytes.append(part); });
      } catch (const zip::ReadError& e) {
        summary.push_failure(name, entry_read_error(e));
        continue;
      }
      // Checked here although import_text_note takes any bytes, since the row can then give the
      // offset of the first bad byte.
      if (!is_valid_utf8(bytes)) {
        summary.push_failure(name, std::string(kZipNoteNotUtf8) + utf8_error_text(bytes));
        continue;
      }
      auto target = note_target(root, rel);
      if (!target) {
        summary.push_failure(name, target.error());
        continue;
      }
      auto note = import_text_note(rel, std::move(bytes), *target, root, db);
      if (!note) {
        summary.push_failure(name, note.error());
        continue;
      }
      ++summary.imported;
      summary.notes.push_back(std::move(*note));
    } else if (!is_importable_attachment(rel)) {
      // The type is judged before the size, so a large file of an unsupported type is skipped,
      // while a supported one above the limit becomes a failure row.
      ++summary.skipped;
    } else if (cd->uncompressed_size > kMaxZipAttachmentBytes) {
      summary.push_failure(name, std::string(kAttachmentTooLarge));
    } else {
      copy_attachment(summary, name, rel, root,
                      [&](const fs::path& side) { return write_entry_file(*zip_file, *cd, side); });
    }
  }
  return summary;
}

// Compares with links and dots resolved, so two spellings of one folder are equal. Both paths must
// exist; if either cannot be resolved the answer is false.
bool same_canonical_path(const fs::path& a, const fs::path& b) {
  std::error_code ec_a;
  std::error_code ec_b;
  const fs::path ca = fs::canonical(a, ec_a);
  const fs::path cb = fs::canonical(b, ec_b);
  if (ec_a || ec_b) return false;
  return ca == cb;
}

db::NoteListItem import_granted_note(path_policy::PathPolicy& policy, const std::string& source_path,
                                     const std::string& grant, db::DbState& db) {
  // The path returned by the check is used from here on, not source_path, so that what was checked
  // is also what is read.
  const fs::path source = path_policy::check_granted_path(policy, source_path, grant);
  const std::string ext = lower_extension(source);
  // Tested before the file is read, so a wrong type is refused whatever its size.
  if (!is_html(ext) && !is_markdown(ext)) throw Error(std::string(kPickedTypeRefused));
  auto text = read_note_bytes(source, kPickedTooLarge);
  if (!text) throw Error(text.error());
  std::string content = is_html(ext) ? html_to_markdown_import(*text) : std::move(*text);
  const fs::path root = policy.notes_root();
  std::string stem = source.stem().string();
  if (stem.empty() || !is_valid_utf8(stem)) stem = kDefaultNoteName;
  // The note lands directly in the root: "Plan.html" becomes "Plan.md", or another free name if
  // that is taken.
  const fs::path target =
      resource_dirs::unique_resource_path(root, resource_dirs::sanitize_resource_stem(stem) + ".md");
  if (target.stem().string().find(portable_names::kShortMarker) != std::string::npos)
    content = note_repository::ensure_title_heading(stem, content);
  note_repository::SavedNote saved;
  {
    // Held for the save alone. An exception from it goes to the caller, since there is no summary
    // to put it in.
    std::lock_guard lock(db.writer->mutex);
    saved = note_repository::save_note(*db.writer->connection, target, content);
  }
  return list_item(saved);
}

ImportSummary import_granted_files(path_policy::PathPolicy& policy,
                                   const std::vector<path_policy::GrantedPath>& files, db::DbState& db) {
  const fs::path root = policy.notes_root();
  ImportSummary summary;
  summary.source = std::string(kSelectedFilesSource);
  for (const auto& file : files) {
    fs::path source;
    // Each file has its own grant. One refused is a row and does not count as scanned, and the
    // remaining files are still imported.
    try {
      source = path_policy::check_granted_path(policy, file.path, file.grant);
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
    // Only the file name is kept, so picked files land at the top of the library. "a/x.md" and
    // "b/x.md" are both imported, the second under another free name.
    import_one_note(summary, text, source.filename(), root,
                    [&](const fs::path& target) { return import_note_file(source, target, root, db); });
  }
  return summary;
}

ImportSummary import_granted_directory(path_policy::PathPolicy& policy, const std::string& source_path,
                                       const std::string& grant, db::DbState& db) {
  std::error_code ec;
  // Resolved first, so that the grant is matched against the real folder and not against a link to
  // it.
  const fs::path folder = fs::canonical(source_path, ec);
  if (ec) throw Error("无法解析目录 " + source_path + ": " + ec.message());
  if (!fs::is_directory(folder, ec)) throw Error(std::string(kNotADirectory));
  // Comes after the directory test, so a path that is not a folder is refused without touching the
  // grant.
  path_policy::consume_grant(policy, folder, grant, path_policy::GrantPurpose::ImportDirectory);
  const fs::path root = policy.notes_root();
  // Without this the walk would import the library's notes into the very folder it is reading,
  // each as a second copy.
  if (same_canonical_path(folder, root)) throw Error(std::string(kLibraryAsSource));
  return import_directory(folder, root, db);
}

ImportSummary import_granted_zip(path_policy::PathPolicy& policy, const std::string& source_path,
                                 const std::string& grant, db::DbState& db) {
  const fs::path archive = path_policy::check_granted_path(policy, source_path, grant);
  // Only the extension is tested here, in either case, so ".ZIP" passes; a file that is no archive
  // fails when import_zip_archive opens or reads it.
  if (text::ascii_lower(archive.extension().native()) != ".zip") throw Error("请选择 ZIP 导入包");
  return import_zip_archive(archive, policy.notes_root(), db);
}

}  // namespace quillora::exports
