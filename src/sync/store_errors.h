// Failure texts and kinds shared by the WebDAV and OneDrive stores.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>

#include "core/http.h"

namespace quillora::sync {

// "{step} (HTTP 404 Not Found)".
inline std::string status_failure(std::string_view step, int status) {
  return fmt::format("{} (HTTP {})", step, http::status_text(status));
}

// A failure after the status arrived: the body could not be read whole.
inline bool is_body_failure(const http::HttpError& e) {
  switch (e.kind()) {
    case http::ErrorKind::kStalled:
    case http::ErrorKind::kTruncated:
    case http::ErrorKind::kBody:
    case http::ErrorKind::kTooLarge:
      return true;
    default:
      return false;
  }
}

}  // namespace quillora::sync
