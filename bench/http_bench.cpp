// http_bench: the HTTP client against the loopback peer, side by side in one run.
//
//   reuse   2,000 sequential small GETs through one http::Client
//   fresh   the same 2,000 GETs, each on a fresh connection ("Connection: close")
//   curl    the curl program fetching the same 2,000 URLs from one URL list
//           (one process, keep-alive on): the floor
//   stream  a 256 MiB body streamed through on_chunk, with the resident-set
//           growth while it runs
//
// Each of the first three runs QUILLORA_BENCH_ROUNDS times (default 5),
// interleaved; the median is printed. Prints the load average first.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/http.h"
#include "support/http_peer.h"

namespace http = quillora::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRequests = 2000;
// 256 << 20 is 268,435,456 bytes, or 256 MiB. The rate printed at the end of main divides a
// literal 256 by the time, so the two must change together.
constexpr std::uint64_t kStreamBytes = 256ull << 20;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Resident set of this process, read from the kernel's status text. The figure there is in kB:
// stod skips the padding after the six characters of "VmRSS:" and stops at the unit, so "VmRSS:
// 20480 kB" gives 20.0. Without such a line the result is 0.
double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Takes a copy, so sorting leaves the caller's order alone. The vector must hold at least one
// value; with an even count the upper of the two middle values is returned, e.g. index 2 of four.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double run_client(http::Client& client, const std::vector<std::string>& urls, const http::Headers& headers) {
  const auto start = Clock::now();
  for (const auto& u : urls) {
    const auto r = client.send({.url = u, .headers = headers});
    // The 128 matches the body that main registers for /small. A wrong answer ends the program, so
    // a run of quick failures can't pass as a good time.
    if (r.status != 200 || r.body.size() != 128) {
      std::fprintf(stderr, "unexpected answer %d\n", r.status);
      std::exit(1);
    }
  }
  return seconds_since(start);
}

double run_curl(const std::filesystem::path& list) {
  // The child inherits a copy of stdio's buffer, and its freopen would flush text still pending
  // there to the real output a second time.
  std::fflush(stdout);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    // No shell is involved, so the "*" reaches curl as written and turns proxies off for every
    // host.
    execlp("curl", "curl", "--silent", "--show-error", "--fail", "--noproxy", "*", "--config", list.c_str(),
           static_cast<char*>(nullptr));
    // Reached only when execlp fails. _exit skips the exit handlers and stream flushes inherited
    // from the parent, which sees 127 and reports the failure.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed\n");
    std::exit(1);
  }
  return seconds_since(start);
}

}  // namespace

int main() {
  const int rounds = std::getenv("QUILLORA_BENCH_ROUNDS") ? std::atoi(std::getenv("QUILLORA_BENCH_ROUNDS")) : 5;
  std::printf("load_average %s\n", load_average().c_str());

  quillora::testing::HttpPeer peer;
  peer.route("/small", {200, {{"Content-Type", "text/plain"}}, std::string(128, 's')});
  peer.route("/big", {.filler_bytes = kStreamBytes});

  std::vector<std::string> urls;
  for (int i = 0; i < kRequests; ++i) urls.push_back(peer.url("/small?i=" + std::to_string(i)));
  const auto list = std::filesystem::temp_directory_path() / ("http_bench_urls_" + std::to_string(getpid()));
  {
    // The enclosing block closes the stream, so the whole list is on disk before curl reads it.
    std::ofstream out(list);
    for (const auto& u : urls) out << "url = \"" << u << "\"\n";
  }

  std::vector<double> reuse, fresh, curl;
  std::size_t reuse_connections = 0, fresh_connections = 0, curl_connections = 0;
  for (int round = 0; round < rounds; ++round) {
    // The connection counts are differences of the peer's running counter, overwritten each round,
    // so the last round's are printed beside the medians of all rounds.
    const auto before = peer.connections();
    http::Client client;
    reuse.push_back(run_client(client, urls, {}));
    reuse_connections = peer.connections() - before;
    const auto before_fresh = peer.connections();
    fresh.push_back(run_client(client, urls, {{"Connection", "close"}}));
    fresh_connections = peer.connections() - before_fresh;
    const auto before_curl = peer.connections();
    curl.push_back(run_curl(list));
    curl_connections = peer.connections() - before_curl;
  }
  std::filesystem::remove(list);
  const double r = median(reuse), f = median(fresh), c = median(curl);
  std::printf("reuse_2000_s %.3f (%.0f req/s, %zu connections)\n", r, kRequests / r, reuse_connections);
  std::printf("fresh_2000_s %.3f (%.0f req/s, %zu connections)\n", f, kRequests / f, fresh_connections);
  std::printf("curl_2000_s %.3f (%.0f req/s, %zu connections)\n", c, kRequests / c, curl_connections);
  // With medians of 1.2 s fresh and 0.3 s reused this prints 4.00x. The targets are only printed
  // and don't affect the exit code.
  std::printf("fresh_over_reuse %.2fx (target >= 3)\n", f / r);
  std::printf("reuse_over_curl %.2fx (target <= 1.5)\n", r / c);

  http::Client client;
  std::uint64_t received = 0;
  double peak = 0;
  // Taken after the request rounds, so memory they left resident belongs to the baseline and not
  // to the growth.
  const double rss_before = rss_mib();
  const auto start = Clock::now();
  std::uint64_t next_probe = 0;
  client.send({.url = peer.url("/big"), .on_chunk = [&](const http::Response&, std::string_view chunk) {
                 received += chunk.size();
                 // Reading the status file for each chunk would weigh on the timing, so a sample
                 // is taken on the first chunk and then after at least another MiB: a first chunk
                 // of 16,384 bytes sets the next probe at 1,064,960.
                 if (received >= next_probe) {
                   peak = std::max(peak, rss_mib());
                   next_probe = received + (1 << 20);
                 }
                 return true;
               }});
  const double took = seconds_since(start);
  // One more sample covers growth since the last probe; it comes after the time is taken, so it
  // isn't counted in it.
  peak = std::max(peak, rss_mib());
  if (received != kStreamBytes) {
    std::fprintf(stderr, "streamed %llu bytes\n", static_cast<unsigned long long>(received));
    return 1;
  }
  std::printf("stream_256mib_s %.3f (%.0f MiB/s)\n", took, 256 / took);
  std::printf("stream_rss_growth_mib %.1f (target < 16; before %.1f, peak %.1f)\n", peak - rss_before, rss_before,
              peak);
  std::printf("load_average %s\n", load_average().c_str());
  return 0;
}
