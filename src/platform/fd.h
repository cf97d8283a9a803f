// Open file descriptors: Fd is the one owner of a descriptor, and the
// open_* functions are the one way the program opens a path or an entry of
// an open folder.
//
// Every open adds O_CLOEXEC. A failed open gives an empty Fd and leaves
// errno as open(2) set it, so callers branch on errno as before. An Fd
// closes its descriptor when it goes out of scope; close() does it early and
// reports the error a caller of a written file must see.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

namespace quillora::platform {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool ok() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return ok(); }
  // Gives up ownership: the caller closes the descriptor.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor (errors ignored) and holds `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now: the error of close(2), or none. Empty afterwards either way.
  std::error_code close() noexcept;

 private:
  int fd_ = -1;
};

// open(2) of `path` (the current folder when empty) with O_CLOEXEC added.
Fd open_path(const std::filesystem::path& path, int flags, mode_t mode = 0) noexcept;
// openat(2) of `name` relative to the open folder `dir`, with O_CLOEXEC.
Fd open_at(int dir, const char* name, int flags, mode_t mode = 0) noexcept;
// A folder opened for reading its entries or flushing it
// (O_RDONLY | O_DIRECTORY, plus `extra_flags` such as O_NOFOLLOW).
Fd open_folder(const std::filesystem::path& dir, int extra_flags = 0) noexcept;
Fd open_folder_at(int dir, const char* name, int extra_flags = 0) noexcept;
// dup(2) with O_CLOEXEC.
Fd duplicate(int fd) noexcept;

// The last system error as an error_code.
inline std::error_code last_errno() noexcept { return {errno, std::generic_category()}; }

}  // namespace quillora::platform
