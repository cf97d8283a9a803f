#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace quillora::platform {

std::expected<std::string, int> read_to_end(int fd, std::size_t size_hint) {
  // Reads straight into the string; one byte past the hint shows the end
  // without a second pass through the buffer.
  std::string out(size_hint > 0 ? size_hint + 1 : 4096, '\0');
  std::size_t have = 0;
  for (;;) {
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
                         if (r <= 0) return false;
                         p += r;
                         offset += static_cast<std::uint64_t>(r);
                         n -= static_cast<std::size_t>(r);
                       }
                       return true;
                     }};
}

}  // namespace quillora::platform
