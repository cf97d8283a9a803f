// Failure texts and kinds shared by the remote stores.
//
// A StoreError is what a store operation fails with when a caller branches on
// the outcome: the kind is decided where the store's answer arrives (the HTTP
// status, the store's own error code), the text is for display only and may
// name the note's path, so no caller looks into it to decide.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/http.h"

namespace quillora::sync {

enum class StoreErrorKind {
  kOther,
  kNotFound,  // the store answered that the file does not exist
  kAuth,      // the store refused the credentials (HTTP 401 or 403, or its own code for it)
  kTooLarge,  // the body passed the caller's limit
};

struct StoreError {
  StoreErrorKind kind = StoreErrorKind::kOther;
  std::string text{};
  bool operator==(const StoreError&) const = default;
};

inline bool is_not_found(const StoreError& e) { return e.kind == StoreErrorKind::kNotFound; }

// 404 is a missing file, 401 and 403 refused credentials.
inline StoreErrorKind status_kind(int status) {
  if (status == 404) return StoreErrorKind::kNotFound;
  if (status == 401 || status == 403) return StoreErrorKind::kAuth;
  return StoreErrorKind::kOther;
}

// "{step} (HTTP 404 Not Found)".
inline std::string status_failure(std::string_view step, int status) {
  return fmt::format("{} (HTTP {})", step, http::status_text(status));
}

// A failed transfer: kTooLarge when the body passed the request's limit.
inline StoreError transfer_error(std::string text, const http::HttpError& e) {
  return {e.kind() == http::ErrorKind::kTooLarge ? StoreErrorKind::kTooLarge : StoreErrorKind::kOther,
          std::move(text)};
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
