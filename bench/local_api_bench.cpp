// Local HTTP API under load: article clips of 8 KiB Markdown posted by four
// concurrent clients (one connection per request) against save_api_clip
// called in a loop on the same folder, GET /v1/health throughput, and the
// resident set under load with refused 1 MiB bodies among the clips.
//
//   build/release/bench/local_api_bench [requests=2000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "local_api/api_clip.h"
#include "local_api/local_api_server.h"
#include "clip/settings.h"
#include "core/json.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quillora;

constexpr int kClients = 4;
constexpr auto kTimeLimit = std::chrono::seconds(60);
constexpr int kRefusedBodies = 50;
constexpr const char* kToken = "bench-token";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * 0.99))];
}

long rss_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  }
  return 0;
}

std::string article(int i) {
  std::string md = "# Bench article " + std::to_string(i) + "\n\n";
  while (md.size() < 8192) md += "Loopback clipping keeps the notes folder and the database busy. ";
  return md;
}

std::string clip_body(int i) {
  Json body = {{"url", "https://example.org/bench/" + std::to_string(i)},
               {"title", "Bench " + std::to_string(i)},
               {"capture", {{"kind", "article"}, {"markdown", article(i)}}}};
  return body.dump();
}

// One request on a new connection; true when a status line came back.
bool exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string_view rest = request;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    char buf[4096];
    std::string got;
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ok = got.rfind("HTTP/1.1 ", 0) == 0;
  }
  ::close(fd);
  return ok;
}

std::string request(std::uint16_t port, std::string_view method, std::string_view path, const std::string& body) {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer " + kToken + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct LoadResult {
  std::vector<double> latencies;
  double seconds = 0;
  int failures = 0;
  long rss_first_500 = 0;
  long rss_last_500 = 0;
};

// `total` requests from kClients threads; make(i) builds request i.
template <class Make>
LoadResult load(int total, Make make) {
  LoadResult r;
  std::mutex mutex;
  std::atomic<int> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i; (i = next++) < total && Clock::now() - start < kTimeLimit;) {
        const auto [port, text] = make(i);
        const auto t0 = Clock::now();
        const bool ok = exchange(port, text);
        const double took = ms(Clock::now() - t0);
        std::lock_guard lock(mutex);
        r.latencies.push_back(took);
        if (!ok) ++r.failures;
        if (r.latencies.size() == 500) r.rss_first_500 = rss_kib("VmRSS:");
        if (static_cast<int>(r.latencies.size()) == total - 500) r.rss_last_500 = rss_kib("VmRSS:");
      }
    });
  }
  for (auto& t : clients) t.join();
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 2000;
  const fs::path base = fs::temp_directory_path() / ("quillora-api-bench-" + std::to_string(::getpid()));
  fs::create_directories(base / "data");
  fs::create_directories(base / "notes");
  ::setenv("QUILLORA_DATA_DIR", (base / "data").c_str(), 1);
  const fs::path notes = base / "notes";

  // Direct loop on the same folder.
  std::vector<double> direct;
  const auto d0 = Clock::now();
  for (int i = 0; i < total && Clock::now() - d0 < kTimeLimit; ++i) {
    auto request = local_api::validate_clip_request(*clip::read_api_clip_request(clip_body(-i - 1)));
    const auto t0 = Clock::now();
    local_api::save_api_clip(notes, *request, clip::default_settings());
    direct.push_back(ms(Clock::now() - t0));
  }
  const double direct_rate = direct.size() / std::chrono::duration<double>(Clock::now() - d0).count();

  const long idle = rss_kib("VmRSS:");
  auto server = local_api::start_local_api_server(notes.string(), kToken, 0);
  const std::uint16_t port = server->port();
  const std::string big(local_api::kMaxRequestBytes + 1, 'x');
  const int every = std::max(1, total / kRefusedBodies);
  const auto clips = load(total, [&](int i) {
    return std::pair{port, (i % every == every - 1) ? request(port, "POST", "/v1/clips", big)
                                                    : request(port, "POST", "/v1/clips", clip_body(i))};
  });
  const auto health = load(5000, [&](int) { return std::pair{port, request(port, "GET", "/v1/health", "")}; });
  const long peak = rss_kib("VmHWM:");

  std::printf("direct save_api_clip: %zu saves, %.1f saves/s, p99 %.2f ms\n", direct.size(), direct_rate, p99(direct));
  std::printf("API clips (4 clients): %zu requests, %.1f req/s, p99 %.2f ms, failures %d\n", clips.latencies.size(),
              clips.latencies.size() / clips.seconds, p99(clips.latencies), clips.failures);
  std::printf("ratio: rate %.2fx of direct (target >= 0.8), p99 %.2fx of direct (target <= 5)\n",
              (clips.latencies.size() / clips.seconds) / direct_rate, p99(clips.latencies) / p99(direct));
  std::printf("GET /v1/health: %zu requests, %.0f req/s (target >= 5000), p99 %.3f ms (target < 2)\n",
              health.latencies.size(), health.latencies.size() / health.seconds, p99(health.latencies));
  std::printf("RSS: idle %ld KiB, after first 500 %ld KiB, before last 500 %ld KiB, peak %ld KiB (+%ld, target <= 65536)\n",
              idle, clips.rss_first_500, clips.rss_last_500, peak, peak - idle);
  server->stop();
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
