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
#include <mutex>
#include <set>
#include <thread>
#include "core/text.h"

namespace quillora::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

}  // namespace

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

  mutable std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopping = false;
  Handler handler;
  std::deque<ScriptedResponse> queue;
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
    if (!queue.empty()) {
      ScriptedResponse r = std::move(queue.front());
      queue.pop_front();
      return r;
    }
    Handler h = handler;
    lock.unlock();
    if (h) return h(request);
    return ScriptedResponse{404, {}, "not found"};
  }

  void serve(tcp::socket socket) {
    beast::error_code ec;
    if (tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) serve_stream(stream);
      stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    serve_stream(socket);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  template <class Stream>
  void serve_stream(Stream& socket) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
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

      ScriptedResponse script = next_response(recorded_request);
      if (script.delay.count() > 0 && !pause(script.delay)) break;
      if (script.drop_connection) break;

      if (script.chunks.empty()) {
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(script.status), 11};
        for (const auto& [k, v] : script.headers) res.insert(k, v);
        res.body() = script.body;
        res.keep_alive(keep_alive);
        res.prepare_payload();
        bhttp::write(socket, res, ec);
      } else {
        bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(script.status), 11};
        for (const auto& [k, v] : script.headers) res.insert(k, v);
        res.chunked(true);
        res.keep_alive(keep_alive);
        bhttp::response_serializer<bhttp::empty_body> sr{res};
        bhttp::write_header(socket, sr, ec);
        for (const auto& piece : script.chunks) {
          if (ec || (script.chunk_delay.count() > 0 && !pause(script.chunk_delay))) break;
          asio::write(socket, bhttp::make_chunk(asio::buffer(piece)), ec);
        }
        if (!ec) asio::write(socket, bhttp::make_chunk_last(), ec);
      }
      if (ec || !keep_alive) break;
    }
  }

  void accept_loop() {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
      }
      pollfd pfd{acceptor.native_handle(), POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) continue;
      std::lock_guard lock(mutex);
      if (stopping) return;
      const int fd = socket.native_handle();
      open_sockets.insert(fd);
      threads.emplace_back([this, fd, s = std::move(socket)]() mutable {
        serve(std::move(s));
        std::lock_guard l(mutex);
        open_sockets.erase(fd);
      });
    }
  }
};

HttpPeer::HttpPeer(Handler handler, std::optional<TestCertificates> tls)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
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

std::vector<RecordedRequest> HttpPeer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

}  // namespace quillora::testing
