// HttpPeer: a loopback HTTP/1.1 server for tests, on 127.0.0.1 and a free port.
//
// It accepts any method and answers each request from, in this order, the
// queue of scripted responses, the handler, or a 404. Every request is
// recorded. A scripted response may wait before it answers, stream its body
// in chunks with pauses, or drop the connection without answering. The
// server stops (and its threads end) when the object is destroyed.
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
};

class HttpPeer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  explicit HttpPeer(Handler handler = {}, std::optional<TestCertificates> tls = std::nullopt);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (https with certificates) followed by path.
  std::string url(std::string_view path = "/") const;

  void set_handler(Handler handler);
  void enqueue(ScriptedResponse response);
  std::vector<RecordedRequest> requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quillora::testing
