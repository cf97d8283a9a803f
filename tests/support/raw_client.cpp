/*
 * Sends bytes unchanged over a loopback socket and splits what comes back into status, head and
 * body. RawClient owns one descriptor; fd_ is -1 after a failed connect or a close, and reading
 * then gives an empty response. The end of a response is the end of the connection or the time
 * limit, not its Content-Length.
 */
#include "support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.h"

namespace quillora::testing {

std::optional<std::string> RawResponse::header(std::string_view name) const {
  std::size_t start = head.find("\r\n");
  // start sits on the line break before a header line, which skips the status line. The last
  // header has no break after it, so end is npos there and the loop stops after that line.
  while (start != std::string::npos && start + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", start + 2);
    const std::string_view line = std::string_view(head).substr(start + 2, end == std::string::npos ? end : end - start - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && text::ascii_iequals(line.substr(0, colon), name))
      return text::trim_white_space(line.substr(colon + 1));
    start = end;
  }
  return std::nullopt;
}

RawClient::RawClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) close();
  // With Nagle's algorithm off, small pieces sent apart are not held back and joined.
  if (fd_ >= 0) {
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

RawClient::~RawClient() { close(); }

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the test
    // process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawClient::close_write() { ::shutdown(fd_, SHUT_WR); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

RawResponse RawClient::read_response(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so a peer that sends a byte now and then cannot extend it.
  const auto until = Clock::now() + limit;
  std::string bytes;
  char buf[16384];
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return parse_raw_response(bytes);
}

RawResponse parse_raw_response(const std::string& bytes) {
  RawResponse r;
  const std::size_t end = bytes.find("\r\n\r\n");
  // Without a blank line end is npos: all bytes become the head and the body stays empty.
  r.head = bytes.substr(0, end);
  if (end != std::string::npos) r.body = bytes.substr(end + 4);
  // The prefix takes 9 characters and the code 3, hence the minimum of 12.
  if (r.head.starts_with("HTTP/1.1 ") && r.head.size() >= 12) r.status = std::stoi(r.head.substr(9, 3));
  return r;
}

RawResponse raw_exchange(std::uint16_t port, std::string_view request) {
  RawClient client(port);
  client.send(request);
  return client.read_response();
}

}  // namespace quillora::testing
