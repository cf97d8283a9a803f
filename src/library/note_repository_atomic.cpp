#include "library/note_repository_atomic.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/error_text.h"
#include "core/path_text.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "platform/durable_file.h"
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
  return "io";
}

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
RepositoryError RepositoryError::io_with_context(std::string_view context, const std::error_code& ec) {
  if (is_storage_full(ec))
    return {ErrorKind::storage_full, std::string(context) + std::string(kStorageFullTail)};
  return {ErrorKind::io, std::string(context) + ": " + error_text::io(ec)};
}

bool is_storage_full(const std::error_code& ec) {
  return ec.category() == std::generic_category() || ec.category() == std::system_category()
             ? (ec.value() == ENOSPC || ec.value() == EDQUOT)
             : false;
}

// ---------------------------------------------------------------- fs steps

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) noexcept {
  return platform::durable_file::rename_entry_no_replace(from, to);
}

bool exists_following(const fs::path& p) noexcept {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

bool exists_no_follow(const fs::path& p) noexcept {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::expected<std::string, std::error_code> try_read_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  auto out = platform::read_to_end(fd);
  ::close(fd);
  if (!out) return std::unexpected(std::error_code(out.error(), std::generic_category()));
  return std::move(*out);
}

std::string read_file_bytes(const fs::path& p) {
  auto r = try_read_file(p);
  if (!r) throw RepositoryError::io(r.error());
  return std::move(*r);
}

void sync_folder(const fs::path& dir) noexcept {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// ---------------------------------------------------------------- AtomicWrite

AtomicWrite::AtomicWrite(fs::path target, fs::path temp, std::optional<fs::path> backup)
    : target_(std::move(target)), temp_(std::move(temp)), backup_(std::move(backup)) {}

AtomicWrite::AtomicWrite(AtomicWrite&& o) noexcept
    : target_(std::move(o.target_)),
      temp_(std::move(o.temp_)),
      backup_(std::move(o.backup_)),
      committed_(o.committed_),
      active_(o.active_) {
  o.active_ = false;
}

AtomicWrite& AtomicWrite::operator=(AtomicWrite&& o) noexcept {
  if (this != &o) {
    if (active_ && !committed_) rollback();
    target_ = std::move(o.target_);
    temp_ = std::move(o.temp_);
    backup_ = std::move(o.backup_);
    committed_ = o.committed_;
    active_ = o.active_;
    o.active_ = false;
  }
  return *this;
}

AtomicWrite::~AtomicWrite() {
  if (active_ && !committed_) rollback();
}

void AtomicWrite::rollback() noexcept {
  std::error_code ec;
  // The old file replaces the new one in one step; a new file is removed.
  if (!backup_ || ::rename(backup_->c_str(), target_.c_str()) != 0) fs::remove(target_, ec);
  if (backup_ && fs::exists(*backup_, ec)) ::rename(backup_->c_str(), target_.c_str());
  fs::remove(temp_, ec);
  sync_folder(target_.parent_path());
  active_ = false;
}

void atomic_write_cleanup(AtomicWrite& w) noexcept {
  if (!w.active_) return;
  w.committed_ = true;
  std::error_code ec;
  if (w.backup_) fs::remove(*w.backup_, ec);
  fs::remove(w.temp_, ec);
}

void commit_all(PendingWrites& writes) noexcept {
  for (auto& w : writes) atomic_write_cleanup(w);
}

// ---------------------------------------------------------------- write

std::string side_file_base_name(const fs::path& target) { return platform::durable_file::side_base_name(target); }

AtomicWrite write_file_atomically(const fs::path& target, std::string_view content,
                                  const std::function<void()>& placed) {
  if (!target.has_parent_path() || !target.has_filename())
    throw RepositoryError::validation("笔记路径缺少父目录");
  const fs::path parent = target.parent_path();
  std::error_code ec;
  platform::durable_file::create_folders(parent, ec);
  if (ec) throw RepositoryError::io(ec);

  const std::string id = uuid::new_v4();
  const std::string base = "." + side_file_base_name(target) + "." + id;
  const fs::path temp = parent / (base + std::string(kTempSuffix));
  const fs::path backup = parent / (base + std::string(kBackupSuffix));
  const bool make_backup = exists_following(target);

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0)
    throw RepositoryError::io_with_context("无法创建保存临时文件",
                                           std::error_code(errno, std::generic_category()));
  if (auto werr = platform::durable_file::write_all_synced(fd, content)) {
    ::close(fd);
    fs::remove(temp, ec);
    throw RepositoryError::io_with_context("无法写入保存临时文件", werr);
  }
  if (::close(fd) != 0) {
    std::error_code cerr(errno, std::generic_category());
    fs::remove(temp, ec);
    throw RepositoryError::io_with_context("无法写入保存临时文件", cerr);
  }
  // The backup is a second name for the old file, so the target is there
  // throughout: old until the rename below, new after it. Where the folder
  // cannot hold a second name, the old file is renamed to the backup.
  const bool linked = make_backup && ::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, backup.c_str(), 0) == 0;
  if (const auto rerr = make_backup && !linked ? platform::durable_file::rename_entry(target, backup) : std::error_code{}) {
    fs::remove(temp, ec);
    throw RepositoryError(ErrorKind::io, "无法备份原笔记: " + error_text::io(rerr));
  }
  if (const auto rerr = platform::durable_file::rename_entry(temp, target)) {
    // A second name of the target: renaming it onto the target would do
    // nothing (one file), so it is removed.
    if (linked) ::unlink(backup.c_str());
    else if (make_backup) ::rename(backup.c_str(), target.c_str());
    fs::remove(temp, ec);
    throw RepositoryError(ErrorKind::io, "无法替换笔记文件: " + error_text::io(rerr));
  }
  AtomicWrite written(target, temp, make_backup ? std::optional<fs::path>(backup) : std::nullopt);
  if (placed) placed();
  sync_folder(parent);
  return written;
}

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
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return true;
  auto newest = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return now - newest < min_age.count();
}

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
  if (ec.value() != EXDEV) return ec;
  ec.clear();
  fs::copy_file(from, to, fs::copy_options::none, ec);
  if (ec) return ec;
  fs::remove(from, ec);
  return ec;
}

}  // namespace

std::expected<std::size_t, std::string> recover_interrupted_writes(const fs::path& notes_root,
                                                                   const fs::path& recovery_dir,
                                                                   std::chrono::seconds min_age) {
  return walk_regular_files(notes_root, [&](const fs::path& p) -> std::expected<std::size_t, std::string> {
    const std::string name = p.filename().native();
    if (!text::is_valid_utf8(name) || name.size() < 13) return 0;
    const bool is_backup = ends_with(name, kBackupSuffix);
    if (!is_backup && !ends_with(name, kTempSuffix)) return 0;
    std::string rest = name.substr(0, name.size() - kTempSuffix.size());
    if (rest.empty()) return 0;
    rest.erase(0, 1);
    if (rest.empty()) return 0;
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
    if (is_backup && !may_be_cut && !exists_following(target)) {
      if (::rename(p.c_str(), target.c_str()) != 0) {
        std::error_code ec(errno, std::generic_category());
        return std::unexpected("恢复中断保存文件失败 " + path_text::path_to_text(target) + ": " +
                               error_text::io(ec));
      }
      return 1;
    }
    std::error_code ec;
    platform::durable_file::create_folders(recovery_dir, ec);
    if (ec) return std::unexpected(error_text::io(ec));
    const fs::path dest =
        recovery_dir / (time::file_stamp(std::chrono::system_clock::now()) + "-" + id_text + "-" + target_name);
    if (auto rerr = move_into_recovery(p, dest)) {
      return std::unexpected("保留中断保存草稿失败 " + path_text::path_to_text(dest) + ": " +
                             error_text::io(rerr));
    }
    return 1;
  });
}

std::expected<std::size_t, std::string> remove_stale_downloads(const fs::path& notes_root,
                                                               const fs::path& recovery_dir,
                                                               std::chrono::seconds min_age) {
  return walk_regular_files(notes_root, [&](const fs::path& p) -> std::expected<std::size_t, std::string> {
    const std::string name = p.filename().native();
    if (!text::is_valid_utf8(name) || name.size() < 18 || !ends_with(name, kDownloadSuffix)) return 0;
    std::string rest = name.substr(0, name.size() - kDownloadSuffix.size());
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
    const fs::path dest = recovery_dir / (digits + "-" + rest.substr(0, dot));
    if (auto rerr = move_into_recovery(p, dest)) return std::unexpected(error_text::io(rerr));
    return 1;
  });
}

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
      const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return 0;
      std::size_t gone = 0;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(p.c_str()) == 0) gone = 1;
      ::close(fd);
      return gone;
    });
    return removed ? *removed : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace quillora::note_repository
