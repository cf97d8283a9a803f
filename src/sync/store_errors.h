// Failure texts and kinds shared by the remote stores.
//
// A StoreError is what a store operation fails with when a caller branches on
// the outcome: the kind is decided where the store's answer arrives (the HTTP
// status, the store's own error code), the text is for display only and may
// name the note's path, so no caller looks into it to decide.
#pragma once

#include <fmt/core.h>

#include <concepts>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "core/http.h"

namespace quillora::sync {

enum class StoreErrorKind {
  kOther,        // lasting: the same step fails again until something changes
  kNotFound,     // the store answered that the file does not exist
  kAuth,         // the store refused the credentials (HTTP 401 or 403, or its own code for it)
  kTooLarge,     // the body passed the caller's limit
  kTransient,    // a server error (5xx but 507), 429, a time-out or a connection that failed: may pass by itself
  kStorageFull,  // the store has no room (HTTP 507, or its own code for it)
  kDeferred,     // a local file changed while the round ran: the path waits for the next round
  kNotice,       // not a failure: a local file the round left out and went on without
};

// A text without a kind is kOther.
struct StoreError {
  StoreErrorKind kind = StoreErrorKind::kOther;
  std::string text{};

  StoreError() = default;
  StoreError(StoreErrorKind k, std::string t) : kind(k), text(std::move(t)) {}
  StoreError(std::string t) : text(std::move(t)) {}  // NOLINT(google-explicit-constructor)
  bool operator==(const StoreError&) const = default;
  // Compares the text alone.
  template <class T>
    requires(std::convertible_to<const T&, std::string_view> && !std::same_as<T, StoreError>)
  friend bool operator==(const StoreError& e, const T& t) {
    return e.text == std::string_view(t);
  }
  friend std::ostream& operator<<(std::ostream& os, const StoreError& e) { return os << e.text; }
};

// Failures that end a round: the store refused the credentials, has no room,
// or failed in a way that may pass; every further file would meet the same.
inline bool ends_round(StoreErrorKind kind) {
  return kind == StoreErrorKind::kAuth || kind == StoreErrorKind::kTransient || kind == StoreErrorKind::kStorageFull;
}

inline bool is_not_found(const StoreError& e) { return e.kind == StoreErrorKind::kNotFound; }

// 404 is a missing file, 401 and 403 refused credentials, 507 a full store,
// 429 and the other 5xx answers may pass.
inline StoreErrorKind status_kind(int status) {
  if (status == 404) return StoreErrorKind::kNotFound;
  if (status == 401 || status == 403) return StoreErrorKind::kAuth;
  if (status == 507) return StoreErrorKind::kStorageFull;
  if (status == 429 || (status >= 500 && status <= 599)) return StoreErrorKind::kTransient;
  return StoreErrorKind::kOther;
}

// The kind of a request that failed before or while its answer arrived: time-outs, connections and
// bodies cut short may pass; an address or redirect that is refused does not.
inline StoreErrorKind http_error_kind(const http::HttpError& e) {
  switch (e.kind()) {
    case http::ErrorKind::kTooLarge:
      return StoreErrorKind::kTooLarge;
    case http::ErrorKind::kConnect:
    case http::ErrorKind::kTls:
    case http::ErrorKind::kSend:
    case http::ErrorKind::kTimeout:
    case http::ErrorKind::kStalled:
    case http::ErrorKind::kTruncated:
    case http::ErrorKind::kBody:
      return StoreErrorKind::kTransient;
    default:
      return StoreErrorKind::kOther;
  }
}

// The store's failure for an answer with this status.
inline StoreError status_error(std::string_view step, int status);

// "{step} (HTTP 404 Not Found)".
inline std::string status_failure(std::string_view step, int status) {
  return fmt::format("{} (HTTP {})", step, http::status_text(status));
}

// The same failure with `prefix` before its text.
inline StoreError prefixed(std::string_view prefix, StoreError e) {
  e.text.insert(0, prefix);
  return e;
}

inline StoreError status_error(std::string_view step, int status) {
  return {status_kind(status), status_failure(step, status)};
}

// A failed request with the kind of its failure.
inline StoreError transfer_error(std::string text, const http::HttpError& e) {
  return {http_error_kind(e), std::move(text)};
}

}  // namespace quillora::sync
