/*
 * Serves scripted HTTP responses to tests and records what was asked. One thread accepts
 * connections and starts a serve() thread for each, which reads requests in a loop, picks an
 * answer in next_response() and writes it in respond(), over plain TCP or TLS through the same
 * templates. Scripts, records, counters and open descriptors share one mutex. A stop sets a flag,
 * shuts the open sockets down to end blocked reads and writes, and wakes the pauses; the
 * destructor then joins the threads.
 */
#include "support/http_peer.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <fmt/format.h>

#include "core/http.h"
#include "core/text.h"

namespace quillora::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace http = quillora::http;

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

struct HttpPeer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> tls;
  std::uint16_t port = 0;
  std::chrono::seconds lifetime{kLifetime};

  mutable std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopping = false;
  Handler handler;
  std::deque<ScriptedResponse> queue;
  std::map<std::string, ScriptedResponse> routes;
  std::size_t accepted = 0;
  ServeStats stats;
  std::vector<RecordedRequest> recorded;
  std::set<int> open_sockets;
  std::vector<std::thread> threads;

  // Waits for the duration; false when the server stops meanwhile.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    return !stopped_cv.wait_for(lock, d, [&] { return stopping; });
  }

  ScriptedResponse next_response(const RecordedRequest& request) {
    std::unique_lock lock(mutex);
    recorded.push_back(request);
    // "/a?x=1" is looked up as "/a". A route is copied out and answers again and again, while a
    // queued response is moved out and answers once.
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (const auto it = routes.find(path); it != routes.end()) return it->second;
    if (!queue.empty()) {
      ScriptedResponse r = std::move(queue.front());
      queue.pop_front();
      return r;
    }
    // The handler is copied and run without the mutex, so it may call enqueue() or route() on this
    // peer, and a slow one does not hold up other connections.
    Handler h = handler;
    lock.unlock();
    if (h) return h(request);
    return ScriptedResponse{404, {}, "not found"};
  }

  // The descriptor leaves open_sockets before the socket closes: once closed,
  // its number can be the next accepted connection's, which the stop must
  // still shut down.
  void serve(tcp::socket socket) {
    beast::error_code ec;
    // Read before the socket is moved into the TLS stream, which leaves `socket` without a
    // descriptor.
    const int fd = socket.native_handle();
    if (tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) serve_stream(stream);
      stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
      forget_socket(fd);
      return;
    }
    serve_stream(socket);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    forget_socket(fd);
  }

  void forget_socket(int fd) {
    std::lock_guard lock(mutex);
    open_sockets.erase(fd);
  }

  template <class Stream>
  void serve_stream(Stream& socket) {
    beast::error_code ec;
    // Lives across requests, as a read may take in bytes of the next one; the parser handles a
    // single message and is made anew.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // A body above 64 MiB makes the read fail, which ends the connection without recording that
      // request.
      parser.body_limit(64 * 1024 * 1024);
      bhttp::read(socket, buffer, parser, ec);
      if (ec) break;
      const auto& req = parser.get();
      RecordedRequest recorded_request;
      recorded_request.method = std::string(req.method_string());
      recorded_request.target = std::string(req.target());
      for (const auto& field : req) {
        recorded_request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      recorded_request.body = req.body();
      const bool keep_alive = req.keep_alive();

      const auto start = std::chrono::steady_clock::now();
      std::uint64_t written = 0;
      ScriptedResponse script = next_response(recorded_request);
      // The order matters: a delay also runs before a drop, and a stop during the delay skips the
      // answer. Any false ends the connection, but the request still enters the stats.
      const bool open = (script.delay.count() <= 0 || pause(script.delay)) && !script.drop_connection &&
                        respond(socket, script, recorded_request.method == "HEAD", keep_alive, written);
      {
        // Runs after the last write, so a client can have its whole response shortly before
        // served() counts it.
        std::lock_guard lock(mutex);
        ++stats.requests;
        stats.busy += std::chrono::steady_clock::now() - start;
        stats.bytes_sent += written;
      }
      if (!open) break;
    }
  }

  template <class Stream>
  static bool send_text(Stream& socket, std::string_view bytes, std::uint64_t& written) {
    beast::error_code ec;
    written += asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // Writes one response; false when the connection is to be closed.
  template <class Stream>
  bool respond(Stream& socket, const ScriptedResponse& script, bool head_only, bool keep_alive, std::uint64_t& written) {
    const bool chunked = !script.chunks.empty();
    const bool no_body = head_only || script.status == 204 || script.status == 304;
    const std::uint64_t size = script.filler_bytes > 0 ? script.filler_bytes : script.body.size();
    // A body of 10 bytes with content_length 100 announces 100, so `cut` is set and the connection
    // closes after the 10 bytes; if it stayed open, the client would wait for the other 90.
    const std::uint64_t announced = script.content_length.value_or(size);
    const bool cut = announced > size || script.cut_in_chunk;
    keep_alive = keep_alive && !cut && !script.close_delimited;

    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", script.status,
                                   script.reason.empty() ? std::string(http::reason_phrase(script.status).value_or("Unknown"))
                                                         : script.reason);
    bool has_length = false;
    for (const auto& [k, v] : script.headers) {
      has_length = has_length || text::ascii_iequals(k, "Content-Length");
      head += fmt::format("{}: {}\r\n", k, v);
    }
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!script.close_delimited && !has_length && script.status != 204 && script.status != 304) {
      head += fmt::format("Content-Length: {}\r\n", announced);
    }
    if (!keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    if (!send_text(socket, head, written)) return false;
    // A HEAD answer has announced the length its body would have, yet sends none of it.
    if (no_body) return keep_alive;

    if (chunked) {
      for (std::size_t i = 0; i < script.chunks.size(); ++i) {
        const auto& piece = script.chunks[i];
        if (script.chunk_delay.count() > 0 && !pause(script.chunk_delay)) return false;
        const bool last = i + 1 == script.chunks.size();
        if (last && script.cut_in_chunk) {
          // For "hello" the announced size is 2 * 5 + 1 = 11, written as b, and only five bytes
          // follow. The + 1 keeps an empty piece from announcing 0, which would mark a regular end
          // of the body.
          send_text(socket, fmt::format("{:x}\r\n{}", piece.size() * 2 + 1, piece), written);
          return false;
        }
        if (!send_text(socket, fmt::format("{:x}\r\n{}\r\n", piece.size(), piece), written)) return false;
      }
      return send_text(socket, "0\r\n\r\n", written) && keep_alive;
    }

    if (script.filler_bytes > 0) {
      std::string block(64 * 1024, '\0');
      // Each block restarts at 'a': offset 65535 holds 'p' and offset 65536 holds 'a' again, so a
      // receiver can compute the byte expected at any offset.
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
      std::uint64_t sent = 0;
      while (sent < size) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - sent));
        // With filler_bytes 200000 and stall_at 100000, the second block covers offsets 65536 to
        // 131071: it sends 34464 bytes, pauses, then sends the other 31072. The upper bound is
        // exclusive, so a stall on a block boundary belongs to the next block only and happens
        // once.
        if (script.stall_at && sent <= *script.stall_at && *script.stall_at < sent + n) {
          const std::size_t first = *script.stall_at - static_cast<std::size_t>(sent);
          if (!send_text(socket, std::string_view(block).substr(0, first), written) || !pause(script.stall)) return false;
          if (!send_text(socket, std::string_view(block).substr(first, n - first), written)) return false;
        } else if (!send_text(socket, std::string_view(block).substr(0, n), written)) {
          return false;
        }
        sent += n;
      }
    } else if (script.stall_at && *script.stall_at < script.body.size()) {
      const std::string_view body(script.body);
      if (!send_text(socket, body.substr(0, *script.stall_at), written) || !pause(script.stall)) return false;
      if (!send_text(socket, body.substr(*script.stall_at), written)) return false;
    } else if (!send_text(socket, script.body, written)) {
      return false;
    }
    return keep_alive;
  }

  void accept_loop() {
    const auto end = std::chrono::steady_clock::now() + lifetime;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        // The lifetime ends with the same steps as the destructor: flag, shutdown of the open
        // sockets, wake-up of the pauses. Blocked reads and stalls then return by themselves.
        if (std::chrono::steady_clock::now() >= end) {
          stopping = true;
          for (int fd : open_sockets) ::shutdown(fd, SHUT_RDWR);
          stopped_cv.notify_all();
          return;
        }
      }
      pollfd pfd{acceptor.native_handle(), POLLIN, 0};
      // The 50 ms timeout brings the loop back to the stop and lifetime checks when no client
      // connects.
      if (::poll(&pfd, 1, 50) <= 0) continue;
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) continue;
      socket.set_option(tcp::no_delay(true), ec);
      std::lock_guard lock(mutex);
      // Tested in the same locked section that registers the socket, so a connection is either in
      // open_sockets before a stop shuts them down or is not served.
      if (stopping) return;
      ++accepted;
      open_sockets.insert(socket.native_handle());
      threads.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }
};

HttpPeer::HttpPeer(Handler handler, std::optional<TestCertificates> tls, std::chrono::seconds lifetime)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->lifetime = lifetime;
  if (tls) {
    state_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain(asio::buffer(tls->server_cert_pem));
    state_->tls->use_private_key(asio::buffer(tls->server_key_pem), asio::ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  // Held until the thread is in the list; the accept loop takes this mutex first, so it does
  // nothing before then.
  std::lock_guard lock(state_->mutex);
  state_->threads.emplace_back([s = state_.get()] { s->accept_loop(); });
}

HttpPeer::~HttpPeer() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    for (int fd : state_->open_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  state_->stopped_cv.notify_all();
  // Connection threads may still be added until the accept loop has seen the flag.
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->threads.empty()) break;
      // The accept loop is the first entry, so once it is joined no new thread can appear. The
      // join runs without the mutex, which connection threads need in order to finish.
      threads.push_back(std::move(state_->threads.front()));
      state_->threads.erase(state_->threads.begin());
    }
    threads.back().join();
    std::lock_guard lock(state_->mutex);
    for (int fd : state_->open_sockets) ::shutdown(fd, SHUT_RDWR);
  }
}

std::uint16_t HttpPeer::port() const { return state_->port; }

std::string HttpPeer::url(std::string_view path) const {
  return (state_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(state_->port) +
         std::string(path);
}

void HttpPeer::set_handler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

void HttpPeer::enqueue(ScriptedResponse response) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(response));
}

void HttpPeer::route(std::string path, ScriptedResponse response) {
  std::lock_guard lock(state_->mutex);
  // Replaces an earlier response for the same path. A key with a query never matches, as
  // next_response() cuts the target at '?'.
  state_->routes[std::move(path)] = std::move(response);
}

std::size_t HttpPeer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

ServeStats HttpPeer::served() const {
  std::lock_guard lock(state_->mutex);
  return state_->stats;
}

std::vector<RecordedRequest> HttpPeer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

}  // namespace quillora::testing
