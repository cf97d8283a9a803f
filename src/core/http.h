// The one HTTP client of the program, over libcurl. Nothing else opens a
// libcurl handle.
//
// Client::send performs one request and returns the response whatever its
// status; only a transfer that fails throws http::HttpError, whose kind()
// says what went wrong and whose cause() keeps libcurl's own detail. A Client
// keeps connections alive between requests: it holds up to max_connections
// transfer slots, each with its own connection cache, so requests to one
// origin never open more than that many connections, and it may be used from
// any number of threads at once (a request waits for a free slot). The free
// function send() uses one process-wide Client.
//
// Limits: connect_timeout bounds the connection set-up, idle_timeout the time
// without any byte going either way (before the head that is a kTimeout,
// after it a kStalled), timeout the whole request. A request with neither an
// idle limit nor a whole-request limit gets kDefaultIdleTimeout. Stopping `cancel` ends the transfer
// within 100 ms, also while the server is silent (kCancelled).
//
// Redirects are followed by the client itself, hop by hop, under the
// request's RedirectPolicy and up to max_redirects hops; a 303 (and a 301 or
// 302 of a POST) turns into a bodiless GET. On a hop to another origin
// (scheme, host or port) Authorization, Proxy-Authorization, Cookie and the
// request's secret_headers are dropped. A hop the policy refuses fails the
// request (kRedirectRefused); with kNone the 3xx response is returned.
//
// Headers: names must be tokens and values must not hold CR, LF or NUL, else
// the request fails before anything is sent (kInvalidHeader); an empty value
// is sent as empty. The client's default headers come first unless the
// request names the same header. on_head sees the final response's status
// and headers before any body byte and may refuse it (kRefused); an announced
// Content-Length over max_body_bytes fails as kTooLarge without reading the
// body, and the limit also holds while reading.
//
// Texts: "{phase} for url ({address})" with ": {detail}" for some kinds, for
// example "error sending request for url (http://host/p?…)" or
// "error sending request for url (http://host/p): operation timed out";
// short_text() is the same without " for url (...)". The address shown here
// and in log lines has no user name or password and its query reads "?…".
// Reason phrases come from our own table, never from the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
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
inline constexpr std::chrono::milliseconds kDefaultIdleTimeout{120'000};
inline constexpr std::size_t kDefaultMaxConnections = 8;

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

enum class RedirectPolicy {
  kNone,        // return the 3xx response itself
  kSameOrigin,  // follow hops that keep scheme, host and port
  kHttpsOnly,   // follow hops to https addresses only
  kAny,         // follow hops to any http or https address
};

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};
  std::chrono::milliseconds timeout{0};          // whole request; 0: none
  std::chrono::milliseconds connect_timeout{0};  // 0: the library default
  std::chrono::milliseconds idle_timeout{0};     // no byte either way this long; 0: none (see above)
  bool follow_redirects = true;  // false: as RedirectPolicy::kNone
  RedirectPolicy redirects = RedirectPolicy::kAny;
  int max_redirects = kDefaultMaxRedirects;
  // Dropped on a hop to another origin, besides the credential headers.
  std::vector<std::string> secret_headers{};
  bool http1_only = false;
  std::optional<std::size_t> max_body_bytes{};
  // The final response's head before any body byte; false refuses it.
  std::function<bool(const Response& head)> on_head{};
  // Streaming: body bytes go here instead of Response::body; `head` holds the
  // status and headers. Returning false stops the transfer (kind kCancelled).
  std::function<bool(const Response& head, std::string_view chunk)> on_chunk{};
  std::stop_token cancel{};
  std::optional<std::string> ca_file{};  // trust these certificates instead of the system's
  // Asked before every new connection with the numeric address it goes to
  // ("127.0.0.1", "::1") and the port; false refuses the connection (kConnect,
  // cause "address not allowed: IP"). Not asked while a proxy from the
  // environment serves the scheme (the socket would go to the proxy), nor for
  // a connection this client opened before and reuses.
  std::function<bool(const std::string& ip, unsigned port)> allow_address{};
  // Numeric addresses the URL's host name stands for ("1.2.3.4", "2001:db8::1"):
  // the name is not resolved, connections go to these only. Ignored for a
  // host written as an address.
  std::vector<std::string> pinned_addresses{};
  // No proxy at all, neither from the environment nor the system.
  bool no_proxy = false;
};

enum class ErrorKind {
  kInvalidUrl,        // "builder error: invalid URL"
  kInvalidHeader,     // "builder error: invalid header"
  kConnect,           // "error sending request": refused, unresolved, unreachable
  kTls,               // "error sending request: TLS failure": handshake or certificate
  kSend,              // "error sending request": the request could not be sent or got no answer
  kTimeout,           // "error sending request: operation timed out": no head in time, or the whole limit
  kStalled,           // "error reading response body: operation timed out": the body went silent
  kTruncated,         // "error reading response body: body cut short"
  kBody,              // "error reading response body": undecodable or unreadable
  kTooLarge,          // "response body too large"
  kTooManyRedirects,  // "too many redirects"
  kRedirectRefused,   // "redirect not allowed"
  kRefused,           // "response refused": on_head said no
  kCancelled,         // "request cancelled"
};

class HttpError : public Error {
 public:
  HttpError(ErrorKind kind, std::string short_text, const std::string& url, std::string cause = {});
  ErrorKind kind() const { return kind_; }
  // The description without the address.
  const std::string& short_text() const { return short_text_; }
  // The address as shown (no user name or password, query as "?…").
  const std::string& url() const { return url_; }
  // libcurl's own description of the failure; empty when it did not fail.
  const std::string& cause() const { return cause_; }
  // A time-out of any kind (kTimeout or kStalled).
  bool is_timeout() const { return kind_ == ErrorKind::kTimeout || kind_ == ErrorKind::kStalled; }
  // A failure after the status arrived: the body could not be read whole.
  bool is_body_failure() const {
    return kind_ == ErrorKind::kStalled || kind_ == ErrorKind::kTruncated || kind_ == ErrorKind::kBody ||
           kind_ == ErrorKind::kTooLarge;
  }

 private:
  ErrorKind kind_;
  std::string short_text_;
  std::string url_;
  std::string cause_;
};

struct ClientOptions {
  std::size_t max_connections = kDefaultMaxConnections;  // transfer slots, at least 1
  Headers default_headers{};
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Response send(const Request& request);
  const ClientOptions& options() const;

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

// Through the process-wide Client.
Response send(const Request& request);

// The address as error texts and logs show it; "<invalid url>" when unparsable.
std::string shown_url(std::string_view raw);

// The standard reason phrase, or nullopt for a code that has none.
std::optional<std::string_view> reason_phrase(int status);
// "404 Not Found"; "599 <unknown status code>".
std::string status_text(int status);
// "HTTP 404 Not Found".
std::string status_error(int status);

// An on_chunk step that keeps a body of at most `cap` bytes: appends the
// chunk, or sets too_large and answers false (ending the transfer) when the
// body would pass the cap.
inline bool append_capped(std::string& body, std::string_view chunk, std::size_t cap, bool& too_large) {
  if (body.size() + chunk.size() > cap) {
    too_large = true;
    return false;
  }
  body.append(chunk);
  return true;
}

}  // namespace quillora::http
