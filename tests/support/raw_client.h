// RawClient: a plain TCP client on 127.0.0.1 for requests that an HTTP
// library would refuse to send: broken request lines, odd framing, bytes in
// several pieces with pauses, a close in the middle. Every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::testing {

struct RawResponse {
  int status = 0;            // 0 when no status line came
  std::string head;          // status line and headers
  std::string body;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends everything; false when the peer refused it.
  bool send(std::string_view bytes);
  void close_write();
  void close();
  // Reads until the peer closes or `limit` passes.
  RawResponse read_response(std::chrono::milliseconds limit = std::chrono::seconds(15));

 private:
  int fd_ = -1;
};

RawResponse parse_raw_response(const std::string& bytes);

// One request in one piece, then the response.
RawResponse raw_exchange(std::uint16_t port, std::string_view request);

}  // namespace quillora::testing
