#include "platform/file_read.h"

#include <unistd.h>

#include <cerrno>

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

}  // namespace quillora::platform
