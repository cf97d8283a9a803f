#include "core/error_text.h"

#include <SQLiteCpp/Exception.h>
#include <fmt/core.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>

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

std::string io(const std::exception& e) {
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) return io(se->code());
  return e.what();
}

std::string sqlite(int result_code, std::string_view message) {
  if (!message.empty()) return std::string(message);
  return sqlite3_errstr(result_code);
}

std::string sqlite(const SQLite::Exception& e) {
  return sqlite(e.getExtendedErrorCode(), e.what());
}

std::string json(const std::exception& e) { return e.what(); }

}  // namespace quillora::error_text
