/*
 * Reads files into strings and gives an archive reader random access to one, all over plain system
 * calls. The string readers hand failures back as errno values, while zip_file_source throws.
 * read_file_capped opens and sizes the file, then leaves the reading to read_up_to; the archive
 * source keeps its descriptor in a shared holder that lives as long as the callback does.
 */
#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "platform/fd.h"

namespace quillora::platform {

std::expected<std::string, int> read_to_end(int fd, std::size_t size_hint) {
  // Reads straight into the string; one byte past the hint shows the end
  // without a second pass through the buffer.
  std::string out(size_hint > 0 ? size_hint + 1 : 4096, '\0');
  std::size_t have = 0;
  for (;;) {
    // A hint of 10 gives 11 bytes: a 10-byte file leaves one byte free, so the next read returns 0
    // and ends the loop. Growing here also keeps the count passed to read above zero; a zero count
    // would look like the end of the file.
    if (have == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) {
      out.resize(have);
      return out;
    }
    have += static_cast<std::size_t>(n);
  }
}

std::expected<std::string, int> read_up_to(int fd, std::size_t limit, std::size_t size_hint) {
  std::string out;
  out.reserve(std::min(size_hint, limit));
  char block[64 * 1024];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, block, std::min(sizeof block, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(block, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, int> read_file_capped(const std::filesystem::path& path, std::size_t limit) {
  const Fd in = open_path(path, O_RDONLY);
  if (!in) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(errno);
  // open(2) accepts a folder with O_RDONLY, so it is turned away here, before any read.
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) return std::unexpected(EFBIG);
  // One byte past the cap shows a file that grew meanwhile.
  auto bytes = read_up_to(in.get(), limit + 1, static_cast<std::size_t>(size));
  if (bytes && bytes->size() > limit) return std::unexpected(EFBIG);
  return bytes;
}

namespace {

[[noreturn]] void fail_file(int err) {
  throw zip::ReadError(zip::ReadFailure::file, std::error_code(err, std::generic_category()).message(), err);
}

}  // namespace

zip::Source zip_file_source(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_file(errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the fstat error is kept first.
    const int err = errno;
    ::close(fd);
    fail_file(err);
  }
  const auto file = std::shared_ptr<const int>(new int(fd), [](const int* f) {
    ::close(*f);
    delete f;
  });
  return zip::Source{static_cast<std::uint64_t>(st.st_size), [file](std::uint64_t offset, void* buf, std::size_t n) {
                       auto* p = static_cast<char*>(buf);
                       while (n > 0) {
                         const ssize_t r = ::pread(*file, p, n, static_cast<off_t>(offset));
                         if (r < 0 && errno == EINTR) continue;
                         // Zero means the file ends before the range does. The caller gets false
                         // as for an error, and buf may be partly filled.
                         if (r <= 0) return false;
                         p += r;
                         offset += static_cast<std::uint64_t>(r);
                         n -= static_cast<std::size_t>(r);
                       }
                       return true;
                     }};
}

}  // namespace quillora::platform
