/*
 * Provides the file steps under the note operations, the errors they throw, and the passes that
 * tidy up after interrupted ones. A write yields an AtomicWrite that its caller commits once the
 * work depending on it is done. Side files and partial downloads left by a stopped run are found
 * later by their names: the recovery passes share one walk that lists regular files first and then
 * hands each to a visitor, which answers 0, 1 or an error that ends the pass. Age limits or a file
 * lock keep these passes away from work still in progress.
 */
#include "library/note_repository_atomic.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error_text.h"
#include "core/path_text.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "platform/durable_file.h"
#include "platform/fd.h"
#include "platform/file_read.h"

namespace fs = std::filesystem;

namespace quillora::note_repository {

std::string_view kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::validation: return "validation";
    case ErrorKind::conflict: return "conflict";
    case ErrorKind::io: return "io";
    case ErrorKind::database: return "database";
    case ErrorKind::serialization: return "serialization";
    case ErrorKind::storage_full: return "storage_full";
  }
  // Reached only by a value outside the enumerators, which then reads as an io error.
  return "io";
}

// The base class gets the text with its kind, as in "x [conflict]", while message_ keeps the bare
// "x". The base is initialized first, so it copies message before the move empties it.
RepositoryError::RepositoryError(ErrorKind kind, std::string message)
    : Error(message + " [" + std::string(kind_text(kind)) + "]"),
      kind_(kind),
      message_(std::move(message)) {}

RepositoryError RepositoryError::validation(std::string m) { return {ErrorKind::validation, std::move(m)}; }
RepositoryError RepositoryError::conflict(std::string m) { return {ErrorKind::conflict, std::move(m)}; }
RepositoryError RepositoryError::io(const std::error_code& ec) { return io(error_text::io(ec)); }
RepositoryError RepositoryError::io(std::string_view t) {
  return {ErrorKind::io, "文件操作失败: " + std::string(t)};
}
RepositoryError RepositoryError::database(std::string_view t) {
  return {ErrorKind::database, "数据库操作失败: " + std::string(t)};
}
RepositoryError RepositoryError::serialization(std::string_view t) {
  return {ErrorKind::serialization, "数据解析失败: " + std::string(t)};
}
// A full disk gets its own kind and a fixed ending in place of the system's error text, so callers
// can tell it from other io failures.
RepositoryError RepositoryError::io_with_context(std::string_view context, const std::error_code& ec) {
  if (is_storage_full(ec))
    return {ErrorKind::storage_full, std::string(context) + std::string(kStorageFullTail)};
  return {ErrorKind::io, std::string(context) + ": " + error_text::io(ec)};
}

// Error numbers mean errno values just in these two categories; the same number from another
// category must not count. An exhausted quota (EDQUOT) is treated like a full disk.
bool is_storage_full(const std::error_code& ec) {
  return ec.category() == std::generic_category() || ec.category() == std::system_category()
             ? (ec.value() == ENOSPC || ec.value() == EDQUOT)
             : false;
}

// ---------------------------------------------------------------- fs steps

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) noexcept {
  return platform::durable_file::rename_entry_no_replace(from, to);
}

// Follows links, so a dangling symlink counts as not existing. Does not throw on a failed lookup.
bool exists_following(const fs::path& p) noexcept {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

// Looks at the entry itself, so a dangling symlink counts as existing. This is the check for
// whether a name is free.
bool exists_no_follow(const fs::path& p) noexcept {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::expected<std::string, std::error_code> try_read_file(const fs::path& p) {
  const platform::Fd fd = platform::open_path(p, O_RDONLY);
  // errno has to be read straight after the failed open, before another call can change it.
  if (!fd) return std::unexpected(platform::last_errno());
  auto out = platform::read_to_end(fd.get());
  if (!out) return std::unexpected(std::error_code(out.error(), std::generic_category()));
  return std::move(*out);
}

// The throwing form of try_read_file, for callers that cannot go on without the bytes.
std::string read_file_bytes(const fs::path& p) {
  auto r = try_read_file(p);
  if (!r) throw RepositoryError::io(r.error());
  return std::move(*r);
}

// Belongs after the step that depends on the file, such as the index rows in save_note; called
// earlier, a later failure could no longer undo the write.
void atomic_write_cleanup(AtomicWrite& w) noexcept { w.commit(); }

void commit_all(PendingWrites& writes) noexcept {
  for (auto& w : writes) w.commit();
}

// ---------------------------------------------------------------- write

std::string side_file_base_name(const fs::path& target) { return platform::durable_file::side_base_name(target); }

// Creates missing parent folders, replaces the target and turns each failed step into a
// RepositoryError with its own text. The result is not yet committed; the caller must do that when
// its own work has succeeded.
AtomicWrite write_file_atomically(const fs::path& target, std::string_view content,
                                  const std::function<void()>& placed) {
  namespace df = platform::durable_file;
  // A bare "a.md" has no parent and "/n/" has no file name; both are refused before the disk is
  // touched.
  if (!target.has_parent_path() || !target.has_filename())
    throw RepositoryError::validation("笔记路径缺少父目录");
  std::error_code ec;
  df::create_folders(target.parent_path(), ec);
  if (ec) throw RepositoryError::io(ec);
  try {
    return df::replace_file(target, content, 0644, placed);
  } catch (const df::ReplaceError& e) {
    const std::error_code err(e.code(), std::generic_category());
    // Creating and writing the side file are the steps whose errors are checked for a full disk,
    // giving storage_full. A failed backup or replacement is reported as plain io.
    switch (e.step()) {
      case df::ReplaceStep::create_side: throw RepositoryError::io_with_context("无法创建保存临时文件", err);
      case df::ReplaceStep::write_side: throw RepositoryError::io_with_context("无法写入保存临时文件", err);
      case df::ReplaceStep::back_up: throw RepositoryError(ErrorKind::io, "无法备份原笔记: " + error_text::io(err));
      case df::ReplaceStep::replace: break;
    }
    throw RepositoryError(ErrorKind::io, "无法替换笔记文件: " + error_text::io(err));
  }
}

// For writes with nothing after them that could fail: the write is committed at once and cannot be
// undone by the caller.
void write_file_committed(const fs::path& target, std::string_view content, const std::function<void()>& placed) {
  AtomicWrite w = write_file_atomically(target, content, placed);
  atomic_write_cleanup(w);
}

// ---------------------------------------------------------------- recovery

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A side file touched within the last minute may belong to a save that the
// other program is making right now; ctime covers the rename to a backup.
bool too_young(const fs::path& p, std::chrono::seconds min_age) {
  // lstat reads the entry itself, not a link's target. If it fails the file counts as too young
  // and is left alone. With a limit of 60 s, a file changed 30 s ago is skipped and one changed
  // exactly 60 s ago is not; a time in the future also counts as too young.
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return true;
  auto newest = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return now - newest < min_age.count();
}

// Adds up what the visitor returns for each regular file below root. A missing or unreadable root
// gives 0. The first visitor error ends the walk and is returned in place of the count, though
// earlier files have already been handled.
template <class Visit>
std::expected<std::size_t, std::string> walk_regular_files(const fs::path& root, Visit&& visit) {
  std::error_code ec;
  if (!fs::exists(fs::status(root, ec))) return std::size_t{0};
  std::size_t count = 0;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return std::size_t{0};
  // Collect first: the visitor renames files, which must not disturb the walk.
  std::vector<fs::path> files;
  for (; it != end; it.increment(ec)) {
    if (ec) { ec.clear(); continue; }
    std::error_code sec;
    // Tested before is_regular_file, which follows links and would accept a link to a file. Links
    // are neither visited nor entered, so the walk stays within the root's own tree.
    if (it->is_symlink(sec)) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(sec)) files.push_back(it->path());
  }
  for (const auto& f : files) {
    auto r = visit(f);
    if (!r) return std::unexpected(r.error());
    count += *r;
  }
  return count;
}

// The recovery folder lies in the data folder, which may be on another file
// system than the notes folder: fall back to copy and remove.
std::error_code move_into_recovery(const fs::path& from, const fs::path& to) {
  std::error_code ec = rename_no_replace(from, to);
  // Success and errors other than EXDEV return here, an existing destination among them.
  if (ec.value() != EXDEV) return ec;
  ec.clear();
  // With no copy options an existing destination is an error, which matches the rename that does
  // not replace. The source is removed only after the copy succeeded, so a failure in between
  // leaves the source in place.
  fs::copy_file(from, to, fs::copy_options::none, ec);
  if (ec) return ec;
  fs::remove(from, ec);
  return ec;
}

}  // namespace

// Deals with side files older than min_age. A backup whose note is missing is renamed back to the
// note; other leftovers move to recovery_dir, so that no draft is deleted. Returns how many files
// were handled, or the text of the first failure.
std::expected<std::size_t, std::string> recover_interrupted_writes(const fs::path& notes_root,
                                                                   const fs::path& recovery_dir,
                                                                   std::chrono::seconds min_age) {
  return walk_regular_files(notes_root, [&](const fs::path& p) -> std::expected<std::size_t, std::string> {
    const std::string name = p.filename().native();
    if (!text::is_valid_utf8(name) || name.size() < 13) return 0;
    const bool is_backup = ends_with(name, kBackupSuffix);
    if (!is_backup && !ends_with(name, kTempSuffix)) return 0;
    // The temp suffix's length is cut off for backups too, so the two suffixes must stay equally
    // long.
    std::string rest = name.substr(0, name.size() - kTempSuffix.size());
    if (rest.empty()) return 0;
    rest.erase(0, 1);
    if (rest.empty()) return 0;
    // The last dot is the divider, since the note's name has dots of its own: ".a.md.ID" plus
    // suffix becomes "a.md.ID", then target "a.md" and id "ID". An id that does not parse as a
    // UUID marks a file that is not ours to touch.
    std::size_t dot = rest.rfind('.');
    if (dot == std::string::npos) return 0;
    std::string id_text = rest.substr(dot + 1);
    std::string target_name = rest.substr(0, dot);
    if (target_name.empty() || !uuid::parse(id_text)) return 0;
    if (too_young(p, min_age)) return 0;
    const fs::path target = p.parent_path() / target_name;
    // A name that may have been cut does not tell its note: such a backup is
    // kept, never put back under the shorter name.
    const bool may_be_cut = target_name.size() + 3 >= kSideNameBytes;
    // An existing note is not overwritten by its backup; that backup goes to the recovery folder
    // below.
    if (is_backup && !may_be_cut && !exists_following(target)) {
      if (const auto ec = platform::durable_file::rename_entry(p, target)) {
        return std::unexpected("恢复中断保存文件失败 " + path_text::path_to_text(target) + ": " +
                               error_text::io(ec));
      }
      return 1;
    }
    std::error_code ec;
    platform::durable_file::create_folders(recovery_dir, ec);
    if (ec) return std::unexpected(error_text::io(ec));
    // The id in the name keeps drafts of the same note, even with the same time stamp, from
    // colliding.
    const fs::path dest =
        recovery_dir / (time::file_stamp(std::chrono::system_clock::now()) + "-" + id_text + "-" + target_name);
    if (auto rerr = move_into_recovery(p, dest)) {
      return std::unexpected("保留中断保存草稿失败 " + path_text::path_to_text(dest) + ": " +
                             error_text::io(rerr));
    }
    return 1;
  });
}

// Moves old partial downloads into recovery_dir; despite the name, their content is kept. Names
// that do not have 32 hex digits before the suffix, and files younger than min_age, are left
// alone.
std::expected<std::size_t, std::string> remove_stale_downloads(const fs::path& notes_root,
                                                               const fs::path& recovery_dir,
                                                               std::chrono::seconds min_age) {
  return walk_regular_files(notes_root, [&](const fs::path& p) -> std::expected<std::size_t, std::string> {
    const std::string name = p.filename().native();
    if (!text::is_valid_utf8(name) || name.size() < 18 || !ends_with(name, kDownloadSuffix)) return 0;
    std::string rest = name.substr(0, name.size() - kDownloadSuffix.size());
    // Strips every leading dot. A name of dots alone becomes empty and drops out at the next
    // check.
    rest.erase(0, rest.find_first_not_of('.') == std::string::npos ? rest.size()
                                                                   : rest.find_first_not_of('.'));
    std::size_t dot = rest.rfind('.');
    if (dot == std::string::npos) return 0;
    std::string digits = rest.substr(dot + 1);
    if (digits.size() != 32 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return 0;
    if (too_young(p, min_age)) return 0;
    std::error_code ec;
    platform::durable_file::create_folders(recovery_dir, ec);
    if (ec) return std::unexpected(error_text::io(ec));
    // ".a.png." followed by the 32 digits and the suffix is stored as the digits, a hyphen and
    // "a.png".
    const fs::path dest = recovery_dir / (digits + "-" + rest.substr(0, dot));
    if (auto rerr = move_into_recovery(p, dest)) return std::unexpected(error_text::io(rerr));
    return 1;
  });
}

// Deletes, rather than keeps, downloads named exactly ".download.", 32 lower-case hex digits and
// the suffix. There is no age limit: a lock decides whether one is still in use. Failures are not
// reported, and an exception gives 0 even if files were removed before it.
std::size_t remove_orphaned_downloads(const fs::path& notes_root) noexcept {
  try {
    auto removed = walk_regular_files(notes_root, [&](const fs::path& p) -> std::expected<std::size_t, std::string> {
      const std::string name = p.filename().native();
      constexpr std::string_view kPrefix = ".download.";
      if (name.size() != kPrefix.size() + 32 + kDownloadSuffix.size() || !name.starts_with(kPrefix) ||
          !ends_with(name, kDownloadSuffix))
        return 0;
      const std::string digits = name.substr(kPrefix.size(), 32);
      if (digits.find_first_not_of("0123456789abcdef") != std::string::npos) return 0;
      // O_NOFOLLOW and O_NONBLOCK cover an entry that changed since the listing: a link is refused
      // and a FIFO cannot block the open.
      const platform::Fd fd = platform::open_path(p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      if (!fd) return 0;
      // A writer that holds a flock on its download makes this attempt fail at once, and the file
      // stays. The kernel drops the lock when the holder's process ends, so a leftover can be
      // locked and is then unlinked, in that order.
      return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::unlink(p.c_str()) == 0 ? 1 : 0;
    });
    return removed ? *removed : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace quillora::note_repository
