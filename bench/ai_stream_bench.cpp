// ai_stream_bench: the streamed chat path against a bare transfer of the same
// bytes, and strip_images over a large note. See README.md.
//
// A loopback server of its own (one thread, plain sockets) answers every
// request with the same prebuilt event stream of 100,000 "data:" lines
// (about 20 MiB, Content-Length framing). The bare figure is http::send with a
// callback that discards the body; the streamed figure is ai::chat_stream into
// a sink that counts fragments. Each is the median of five runs in the same
// process, so both see the same load.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai_endpoint.h"
#include "ai/chat_stream.h"
#include "ai/strip_images.h"
#include "bench_support.h"
#include "core/http.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quillora;
using bench::median;
using bench::peak_rss_kib;

constexpr int kEvents = 100'000;
constexpr int kRuns = 5;

// Each event is 39 bytes of prefix, 143 of text and 28 of suffix, 210 in all, so the body comes to
// 21,000,014 bytes with its closing [DONE] event. The reservation of 220 per event covers that
// without regrowth. reply_bytes counts the text alone, 100,000 x 143 = 14,300,000, and main checks
// the streamed reply against it.
std::string build_stream(std::size_t& reply_bytes) {
  const std::string fragment(143, 'x');
  std::string body;
  body.reserve(kEvents * 220);
  for (int i = 0; i < kEvents; ++i) {
    body += "data: {\"choices\":[{\"delta\":{\"content\":\"";
    body += fragment;
    body += "\"},\"finish_reason\":null}]}\n\n";
  }
  body += "data: [DONE]\n\n";
  reply_bytes = std::size_t{kEvents} * fragment.size();
  return body;
}

// Answers one connection at a time on its own thread. The response is built once before the thread
// starts and only read afterwards, so it needs no lock.
struct Server {
  int fd = -1;
  std::uint16_t port = 0;
  std::string response;
  std::atomic<bool> stop{false};
  std::thread thread;

  explicit Server(const std::string& body) {
    response = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays 0, so the kernel picks a free port; getsockname below reads back which one.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // Started last, because serve uses fd and response. The socket already listens, so a client
    // that connects at once waits in the queue.
    thread = std::thread([this] { serve(); });
  }
  ~Server() {
    // The flag is set before the shutdown, which on Linux wakes a blocked accept with an error.
    // serve then returns and the join can finish.
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
  void serve() {
    while (!stop) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Read the head and a body of Content-Length bytes.
      std::string in;
      char buf[4096];
      // npos means the end of the head has not been seen yet. Afterwards it is the full request
      // size: head, blank line and body, so a "{}" body adds 2.
      std::size_t need = std::string::npos;
      while (need == std::string::npos || in.size() < need) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        const auto end = in.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          std::size_t length = 0;
          // 16 is the length of "Content-Length: ". The match is case-sensitive, and a request
          // without the field counts as having no body.
          if (auto p = in.find("Content-Length: "); p != std::string::npos) length = std::stoul(in.substr(p + 16));
          need = end + 4 + length;
        }
      }
      // A write may take less than it was offered, so off advances by what was really sent. An
      // error drops the rest of this reply and the server goes on to the next connection.
      for (std::size_t off = 0; off < response.size();) {
        const ssize_t n = ::write(c, response.data() + off, std::min<std::size_t>(64 * 1024, response.size() - off));
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }
};

// Repeats the six paragraphs in turn until the text has at least `bytes` bytes, so it overshoots
// by less than one paragraph and is the same on every run.
std::string note_text(std::size_t bytes) {
  const std::string paragraphs[] = {
      "普通的段落文字，记录今天的想法和计划。Some plain English text with words and numbers 12345.\n",
      "![截图](assets/shot-01.png) 插图之后还有文字。\n",
      "引用一个文件 C:\\Users\\me\\Pictures\\photo.jpg 以及一些说明。\n",
      "<img src=\"data.gif\" width=\"10\"> 行内图片。\n",
      "- 列表项 [链接](https://example.com/page.html) 和 `代码`\n",
      "{0A1B2C3D-1111-2222-3333-444455556666}.png 这是附件名。\n",
  };
  std::string s;
  for (std::size_t i = 0; s.size() < bytes; ++i) s += paragraphs[i % std::size(paragraphs)];
  return s;
}

}  // namespace

int main() {
  std::size_t reply_bytes = 0;
  const std::string body = build_stream(reply_bytes);
  Server server(body);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port);

  std::vector<double> bare, streamed;
  std::size_t bare_bytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    http::Request request;
    request.method = "POST";
    request.url = base + "/v1/chat/completions";
    request.body = "{}";
    request.headers = {{"Content-Type", "application/json"}};
    request.on_chunk = [&](const http::Response&, std::string_view chunk) {
      // Adds up over all runs; the report divides by kRuns.
      bare_bytes += chunk.size();
      return true;
    };
    const auto t0 = Clock::now();
    http::send(request);
    bare.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }

  // Taken after the bare runs, so the high-water mark already includes the server's copies of the
  // stream and whatever the bare transfers needed. Only growth beyond that is charged to
  // chat_stream.
  const long rss_before = peak_rss_kib();
  const ai::AiClient client = ai::make_client("k", "m", base);
  std::size_t fragments = 0;
  std::size_t reply_size = 0;
  for (int run = 0; run < kRuns; ++run) {
    const auto t0 = Clock::now();
    // The sink only counts, but the time still includes building the returned reply. That string
    // is freed after the clock is read.
    const std::string reply = ai::chat_stream(client, {{"user", "hi"}}, [&](std::string_view) { ++fragments; });
    streamed.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    reply_size = reply.size();
  }
  const long rss_after = peak_rss_kib();
  // KiB growth is turned into bytes and one reply is taken off. Growth of 20,480 KiB is 20,971,520
  // bytes; less 14,300,000 that leaves 6.36 MiB. Growth smaller than the reply gives a negative
  // figure.
  const double beyond_reply_mib =
      (static_cast<double>(rss_after - rss_before) * 1024.0 - static_cast<double>(reply_size)) / (1024.0 * 1024.0);

  const std::string note = note_text(1024 * 1024);
  std::vector<double> strip;
  std::size_t stripped = 0;
  for (int run = 0; run < kRuns; ++run) {
    const auto t0 = Clock::now();
    stripped = ai::strip_images(note).size();
    strip.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }

  std::printf("stream body: %zu bytes, %d events, reply %zu bytes\n", body.size(), kEvents, reply_bytes);
  std::printf("bare transfer (http::send, discarding): median %.3f s over %d runs (%zu bytes each)\n", median(bare),
              kRuns, bare_bytes / kRuns);
  std::printf("streamed chat (chat_stream, counting sink): median %.3f s, %.2fx the bare transfer (%zu fragments each)\n",
              median(streamed), median(streamed) / median(bare), fragments / kRuns);
  std::printf("peak memory beyond the reply text: %.2f MiB\n", beyond_reply_mib);
  std::printf("strip_images over %zu bytes of note text: median %.2f ms (%zu bytes out)\n", note.size(),
              median(strip) * 1000.0, stripped);
  // The exit code checks the length of the last run's reply only, so a lost or repeated fragment
  // there fails the bench, while slow figures do not.
  return reply_size == reply_bytes ? 0 : 1;
}
