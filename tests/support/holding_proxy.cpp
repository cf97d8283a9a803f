/*
 * Forwards loopback connections to an upstream server and can stop one chosen request on its way.
 * An acceptor thread starts a serve() thread for each client, which opens its own upstream
 * connection, puts requests through admit() and has a second thread copy the responses back. The
 * count of matching requests and the flags sit in State under one mutex, so they span all
 * connections; one condition variable wakes both held requests and waiting tests.
 */
#include "support/holding_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quillora::testing {

struct HoldingProxy::State {
  std::uint16_t upstream_port = 0;
  std::string prefix;
  int pass = 0;
  int listener = -1;
  std::uint16_t port = 0;
  int stop_pipe[2] = {-1, -1};

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  int seen = 0;
  bool held = false;
  bool released = false;
  bool stopping = false;
  // Client and upstream descriptors, closed only in the destructor, so no number in here can
  // belong to another socket while a shutdown may still go to it.
  std::vector<int> sockets;
  std::vector<std::thread> threads;
  std::thread acceptor;

  void track(int fd) {
    std::lock_guard g(mutex);
    sockets.push_back(fd);
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads into `buffer` until it holds `size` bytes; false at the end.
  static bool fill(int fd, std::string& buffer, std::size_t size) {
    char block[16 * 1024];
    while (buffer.size() < size) {
      const ssize_t n = ::recv(fd, block, sizeof block, 0);
      if (n <= 0) return false;
      buffer.append(block, static_cast<std::size_t>(n));
    }
    return true;
  }

  // The search text starts with a line break, so the request line cannot match; 17 is its length,
  // and std::stoul skips the blanks that follow. Without the header the body counts as empty.
  static std::size_t content_length(std::string_view headers) {
    std::string lower(headers);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::stoul(lower.substr(at + 17));
  }

  // True to pass the request on; waits while it is held.
  bool admit(std::string_view request_line) {
    std::unique_lock lock(mutex);
    if (!request_line.starts_with(prefix)) return true;
    // With pass 2 the first two matching requests go through and the third waits, as does a fourth
    // from another connection. After release() they all pass, so `held` is never set if the
    // release came first.
    if (++seen <= pass || released) return true;
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released || stopping; });
    // A stop ends the wait with false, so the held request never reaches the upstream server.
    return !stopping;
  }

  void relay_requests(int client, int upstream) {
    std::string buffer;
    for (;;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!fill(client, buffer, buffer.size() + 1)) return;
      // `end` is where the blank line's CRLF pair starts: for "GET / HTTP/1.1" without headers it
      // is 14 and `whole` is 18. The end + 2 keeps the line break after the last header.
      const std::size_t whole = end + 4 + content_length(std::string_view(buffer).substr(0, end + 2));
      if (!fill(client, buffer, whole)) return;
      if (!admit(std::string_view(buffer).substr(0, buffer.find("\r\n")))) return;
      if (!send_all(upstream, std::string_view(buffer).substr(0, whole))) return;
      // Bytes already read past this request stay in the buffer as the start of the next one.
      buffer.erase(0, whole);
    }
  }

  static void relay_bytes(int from, int to) {
    char block[16 * 1024];
    for (;;) {
      const ssize_t n = ::recv(from, block, sizeof block, 0);
      if (n <= 0 || !send_all(to, std::string_view(block, static_cast<std::size_t>(n)))) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  void serve(int client) {
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    track(upstream);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(upstream_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::shutdown(client, SHUT_RDWR);
      return;
    }
    std::thread back([=] { relay_bytes(upstream, client); });
    relay_requests(client, upstream);
    // The client is gone (or the proxy stops): so is its exchange upstream.
    ::shutdown(upstream, SHUT_RDWR);
    back.join();
    ::shutdown(client, SHUT_RDWR);
  }

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // The destructor sets `stopping` under this mutex, so a client is either in `sockets` before
      // the shutdown loop runs or is turned away here.
      std::lock_guard g(mutex);
      if (stopping) {
        ::close(client);
        return;
      }
      sockets.push_back(client);
      threads.emplace_back([this, client] { serve(client); });
    }
  }
};

HoldingProxy::HoldingProxy(std::uint16_t upstream_port, std::string prefix, int pass)
    : state_(std::make_shared<State>()) {
  auto& s = *state_;
  s.upstream_port = upstream_port;
  s.prefix = std::move(prefix);
  s.pass = pass;
  s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so the kernel picks a free port, which getsockname() then reports.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s.listener < 0 || ::bind(s.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listener, 64) != 0 || ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(s.stop_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("holding proxy: no loopback port");
  s.port = ntohs(addr.sin_port);
  s.acceptor = std::thread([&s] { s.accept_loop(); });
}

HoldingProxy::~HoldingProxy() {
  auto& s = *state_;
  {
    std::lock_guard g(s.mutex);
    s.stopping = true;
    for (const int fd : s.sockets) ::shutdown(fd, SHUT_RDWR);
  }
  s.changed.notify_all();
  [[maybe_unused]] const ssize_t w = ::write(s.stop_pipe[1], "x", 1);
  // The acceptor goes first: it alone adds to `threads`, so after this join the list can be walked
  // without the mutex.
  s.acceptor.join();
  for (auto& t : s.threads) t.join();
  for (const int fd : s.sockets) ::close(fd);
  ::close(s.listener);
  ::close(s.stop_pipe[0]);
  ::close(s.stop_pipe[1]);
}

std::string HoldingProxy::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

bool HoldingProxy::held() const {
  std::lock_guard g(state_->mutex);
  return state_->held;
}

bool HoldingProxy::wait_held(std::chrono::seconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->held; });
}

void HoldingProxy::release() {
  {
    std::lock_guard g(state_->mutex);
    state_->released = true;
  }
  state_->changed.notify_all();
}

}  // namespace quillora::testing
