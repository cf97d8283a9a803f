// HttpPeer: a loopback HTTP/1.1 server for tests, on 127.0.0.1 and a free port,
// plain or TLS (certificates from tls_certs.h).
//
// It accepts any method and answers each request from, in this order, the
// route for its path, the queue of scripted responses, the handler, or a 404.
// Every request is recorded and every accepted connection counted. A scripted
// response may stall before its head or in the middle of its body, announce a
// Content-Length and send less, stream chunks with a pause before each and
// cut the last one short, end its body by closing the connection, carry its
// own reason phrase, or drop the connection without answering. Sockets use
// TCP_NODELAY. For a cross-origin test start two peers: each has its own
// port. The server stops (and its threads end) when the object is destroyed,
// and by itself after its lifetime (kLifetime unless given), so a forgotten
// stall cannot hang a test. served() adds up the work done for the requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/tls_certs.h"

namespace quillora::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method{};
  std::string target{};  // path and query as sent
  HeaderList headers{};
  std::string body{};

  // Case-insensitive lookup of the first header of that name.
  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedResponse {
  int status = 200;
  HeaderList headers{};
  std::string body{};
  std::chrono::milliseconds delay{0};  // before anything is sent
  // When non-empty the body is sent chunked, these pieces in order, with
  // chunk_delay before each one (body is then ignored).
  std::vector<std::string> chunks{};
  std::chrono::milliseconds chunk_delay{0};
  bool drop_connection = false;  // close without answering
  std::string reason{};          // of the status line; empty: the standard phrase
  // Announced instead of the body's size; larger than the body cuts it short
  // (the connection closes after the body).
  std::optional<std::uint64_t> content_length{};
  bool cut_in_chunk = false;     // the last chunk announces twice its size, then the connection closes
  bool close_delimited = false;  // neither length nor chunks: the close ends the body
  // After this many body bytes the peer pauses for `stall`, then sends the rest.
  std::optional<std::size_t> stall_at{};
  std::chrono::milliseconds stall{0};
  std::uint64_t filler_bytes = 0;  // when non-zero, a generated body of this size instead of `body`
};

// From each request read in full to its response written (handler, scripted
// delays and writes included), and the response bytes (heads and bodies,
// before TLS).
struct ServeStats {
  std::size_t requests = 0;
  std::chrono::nanoseconds busy{0};
  std::uint64_t bytes_sent = 0;
};

class HttpPeer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  static constexpr std::chrono::seconds kLifetime{120};

  explicit HttpPeer(Handler handler = {}, std::optional<TestCertificates> tls = std::nullopt,
                    std::chrono::seconds lifetime = kLifetime);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (https with certificates) followed by path.
  std::string url(std::string_view path = "/") const;

  void set_handler(Handler handler);
  void enqueue(ScriptedResponse response);
  // Answers every request whose path (the target without its query) is `path`.
  void route(std::string path, ScriptedResponse response);
  std::vector<RecordedRequest> requests() const;
  // Connections accepted so far.
  std::size_t connections() const;
  ServeStats served() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quillora::testing
