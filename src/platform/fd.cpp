/*
 * Opens, duplicates and closes file descriptors held in Fd, where a negative value stands for
 * failure with errno left to read. Descriptors made here are close-on-exec, so programs started
 * later do not inherit them.
 */
#include "platform/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quillora::platform {

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) {
    // close may change errno, which a caller may still want to read after cleanup.
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

std::error_code Fd::close() noexcept {
  if (fd_ < 0) return {};
  const int fd = release();
  // Linux releases the descriptor even when close fails: never retry.
  return ::close(fd) == 0 ? std::error_code{} : last_errno();
}

Fd open_path(const std::filesystem::path& path, int flags, mode_t mode) noexcept {
  // The parent of "a.md" is an empty path, which open would refuse; here it means the current
  // folder.
  return Fd(::open(path.empty() ? "." : path.c_str(), flags | O_CLOEXEC, mode));
}

Fd open_at(int dir, const char* name, int flags, mode_t mode) noexcept {
  return Fd(::openat(dir, name, flags | O_CLOEXEC, mode));
}

Fd open_folder(const std::filesystem::path& dir, int extra_flags) noexcept {
  return open_path(dir, O_RDONLY | O_DIRECTORY | extra_flags);
}

Fd open_folder_at(int dir, const char* name, int extra_flags) noexcept {
  return open_at(dir, name, O_RDONLY | O_DIRECTORY | extra_flags);
}

Fd duplicate(int fd) noexcept { return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

}  // namespace quillora::platform
