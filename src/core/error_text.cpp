#include "core/error_text.h"

#include <fmt/core.h>

#include <cstring>

namespace quillora::error_text {

std::string io_errno(int err) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* message = strerror_r(err, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", message, err);
}

std::string io(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return io_errno(ec.value());
  }
  return ec.message();
}

}  // namespace quillora::error_text
