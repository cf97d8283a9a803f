// The one HTTP client of the program, over libcurl.
//
// send() performs one request and returns the response whatever its status;
// only a transfer that fails throws http::HttpError. Each request carries its
// own time-outs (whole request, connection, and an optional idle limit),
// redirect policy (followed up to max_redirects unless switched off; http and
// https only; Authorization and Cookie headers are not carried to another
// host), body limit, streaming callback and cancellation token. Reason phrases come from our own table,
// never from the server. Error texts name the request's address without user
// name or password: "error sending request for url (http://host/p)"; the
// short form leaves the address out. A time-out's text contains
// "operation timed out". Thread-safe: requests on different threads are
// independent.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quillora::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr int kDefaultMaxRedirects = 10;

struct Response {
  int status = 0;
  std::string reason{};  // from our table; "<unknown status code>" when none
  Headers headers{};     // of the final response, names as received
  std::string body{};    // empty when streamed through on_chunk
  std::string final_url{};

  bool ok() const { return status >= 200 && status <= 299; }
  // Case-insensitive; the first header of that name.
  std::optional<std::string> header(std::string_view name) const;
};

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};
  std::chrono::milliseconds timeout{0};          // whole request; 0: none
  std::chrono::milliseconds connect_timeout{0};  // 0: the library default
  std::chrono::seconds idle_timeout{0};          // give up when no byte arrives this long; 0: none
  bool follow_redirects = true;  // at most max_redirects hops
  int max_redirects = kDefaultMaxRedirects;
  std::optional<std::size_t> max_body_bytes{};
  // Streaming: body bytes go here instead of Response::body; `head` holds the
  // status and headers. Returning false stops the transfer (kind kCancelled).
  std::function<bool(const Response& head, std::string_view chunk)> on_chunk{};
  std::stop_token cancel{};
  std::optional<std::string> ca_file{};  // trust these certificates instead of the system's
};

enum class ErrorKind {
  kInvalidUrl,      // "builder error: invalid URL"
  kSend,            // "error sending request"
  kTimeout,         // "operation timed out"
  kBody,            // "error reading response body"
  kTooLarge,        // "response body too large"
  kTooManyRedirects,// "too many redirects"
  kCancelled,       // "request cancelled"
};

class HttpError : public Error {
 public:
  HttpError(ErrorKind kind, std::string short_text, const std::string& url);
  ErrorKind kind() const { return kind_; }
  // The description without the address.
  const std::string& short_text() const { return short_text_; }
  // The address as shown (no user name or password).
  const std::string& url() const { return url_; }

 private:
  ErrorKind kind_;
  std::string short_text_;
  std::string url_;
};

Response send(const Request& request);

// The standard reason phrase, or nullopt for a code that has none.
std::optional<std::string_view> reason_phrase(int status);
// "404 Not Found"; "599 <unknown status code>".
std::string status_text(int status);
// "HTTP 404 Not Found".
std::string status_error(int status);

}  // namespace quillora::http
