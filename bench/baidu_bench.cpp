// baidu_bench: the Baidu store's upload and download through the loopback
// double, beside the same bytes as one bare POST and one bare GET per file
// through core/http to the same peer, in the same run (the large file's
// bare upload as plain POSTs of 4 MiB each, the peer's request-body limit).
//
//   baidu_bench [--small N] [--large-mib M]
//
// The double runs in a child process started before any thread, so the
// peak resident set shown is the client's alone. Sets: N files of 2-64 KiB
// (precreate, block and create per file) and one file of M MiB. Each figure
// comes with the load average.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/http.h"
#include "support/baidu_peer.h"
#include "sync/baidu/client.h"
#include "sync/baidu/download.h"
#include "sync/baidu/upload.h"

namespace {

namespace baidu = quillora::sync::baidu;
namespace http = quillora::http;
using Clock = std::chrono::steady_clock;
using quillora::bench::load_average;
using quillora::bench::peak_rss_kib;
using quillora::bench::seconds_since;


// Fixed arrays instead of strings, because the struct crosses the pipe as raw bytes and a pointer
// would mean nothing in the other process.
struct PeerInfo {
  char api[64];
  char upload[64];
  char oauth[64];
  char download[64];
  char ca[256];
};

std::string random_bytes(std::size_t n, std::mt19937_64& rng) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int small = 200;
  std::size_t large_mib = 256;
  // Takes arguments as flag and value pairs. An unknown flag is skipped with its value, and a last
  // flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--small") small = std::stoi(argv[i + 1]);
    if (flag == "--large-mib") large_mib = std::stoul(argv[i + 1]);
  }

  int fds[2];
  if (pipe(fds) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    // The error returns below do not kill the child; this signal ends it when the parent goes
    // away.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    close(fds[0]);
    quillora::testing::BaiduPeer peer;
    const auto s = peer.settings(1);
    PeerInfo info{};
    std::snprintf(info.api, sizeof info.api, "%s", s.file_api_host.c_str());
    std::snprintf(info.upload, sizeof info.upload, "%s", s.upload_host.c_str());
    std::snprintf(info.oauth, sizeof info.oauth, "%s", s.oauth_host.c_str());
    std::snprintf(info.download, sizeof info.download, "127.0.0.1:%u", peer.download_host().port());
    std::snprintf(info.ca, sizeof info.ca, "%s", s.ca_file->c_str());
    // The struct is 512 bytes, which a pipe takes in one piece, so a single write here and a
    // single read in the parent are enough.
    if (write(fds[1], &info, sizeof info) != sizeof info) _exit(1);
    close(fds[1]);
    // The peer lives on this stack, so the child has to stay here until the parent's signal.
    pause();
    _exit(0);
  }
  // With the parent's write end closed, a child that dies early makes the read below return 0
  // instead of blocking forever.
  close(fds[1]);
  PeerInfo info{};
  if (read(fds[0], &info, sizeof info) != sizeof info) return 1;
  baidu::BaiduSettings settings;
  settings.file_api_host = info.api;
  settings.upload_host = info.upload;
  settings.oauth_host = info.oauth;
  settings.ca_file = info.ca;
  baidu::BaiduClient client("token-1", settings);

  // The fixed seed gives the same sizes and contents on every run with the same options.
  std::mt19937_64 rng(7);
  std::vector<std::string> files;
  std::size_t small_bytes = 0;
  for (int i = 0; i < small; ++i) {
    // Sizes run from 2,048 to 2,048 + 63,487 = 65,535 bytes.
    files.push_back(random_bytes(2048 + rng() % (62 * 1024), rng));
    small_bytes += files.back().size();
  }

  // Goes through the store client's own request builder and HTTP object, so both sides of the
  // ratio share that setup. main has no handler for the rethrown error, so a failed POST ends the
  // bench instead of yielding a figure.
  const auto bare_post = [&](const std::string& body) {
    http::Request r = client.request("POST", fmt::format("https://{}/bare", info.upload), {});
    r.body = body;
    r.timeout = std::chrono::milliseconds(0);
    r.headers = {{"Content-Type", "application/octet-stream"}};
    try {
      client.http().send(r);
    } catch (const http::HttpError& e) {
      fmt::print(stderr, "bare POST failed: {} ({})\n", e.short_text(), e.cause());
      throw;
    }
  };
  const auto bare_get = [&](std::int64_t fs_id) {
    http::Request r = client.request("GET", fmt::format("https://{}/file/{}?access_token=token-1", info.download, fs_id), {});
    r.timeout = std::chrono::milliseconds(0);
    r.max_body_bytes = std::nullopt;
    return client.download_http().send(r).body.size();
  };

  // Line buffering shows each result as it is ready, even when the output goes to a pipe or file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fmt::print("baidu_bench: {} small files ({} KiB), one file of {} MiB\n", small, small_bytes / 1024, large_mib);
  // Small set.
  auto t = Clock::now();
  for (int i = 0; i < small; ++i) {
    // The file is passed without a move, since the bare POSTs and the download check need it
    // again.
    if (auto up = baidu::upload(client, fmt::format("small/{:03}.md", i), files[i]); !up) {
      fmt::print("upload failed: {}\n", up.error().text);
      return 1;
    }
  }
  const double store_up = seconds_since(t);
  t = Clock::now();
  for (const auto& f : files) bare_post(f);
  const double bare_up = seconds_since(t);
  t = Clock::now();
  for (int i = 0; i < small; ++i) {
    auto down = baidu::download(client, fmt::format("small/{:03}.md", i));
    // The comparison with the original is part of the timed loop, so its cost counts towards the
    // store.
    if (!down || *down != files[i]) {
      fmt::print("download failed: {}\n", down ? std::string("content differs") : down.error().text);
      return 1;
    }
  }
  const double store_down = seconds_since(t);
  t = Clock::now();
  // The id is looked up by full path, whereas upload and download take the name below that folder.
  // The lookup runs inside the timed loop.
  for (int i = 0; i < small; ++i) bare_get(client.file_id(fmt::format("/apps/Quillora/sync-v3/small/{:03}.md", i))->first);
  const double bare_down = seconds_since(t);
  // These ratios divide store time by bare time, so lower is better: 1.5 s against 0.5 s prints
  // 3.00.
  fmt::print("small up:   store {:.2f} s, bare {:.2f} s, ratio {:.2f} (target <= 5)   load {}\n", store_up, bare_up,
             store_up / bare_up, load_average());
  fmt::print("small down: store {:.2f} s, bare {:.2f} s, ratio {:.2f} (target <= 5)   load {}\n", store_down, bare_down,
             store_down / bare_down, load_average());
  files.clear();
  files.shrink_to_fit();

  // The peak never falls by itself, so this baseline includes the small set, and the two later
  // readings can only be equal or higher.
  const long rss_before = peak_rss_kib() / 1024;
  std::string large = random_bytes(large_mib << 20, rng);
  const double mib = static_cast<double>(large_mib);
  t = Clock::now();
  // Moved in, so that the bench keeps no second copy of the large file to inflate the peak.
  if (auto up = baidu::upload(client, "large.bin", std::move(large)); !up) {
    fmt::print("large upload failed: {}\n", up.error().text);
    return 1;
  }
  const double store_large_up = seconds_since(t);
  long rss_up = peak_rss_kib() / 1024;
  std::size_t got = 0;
  t = Clock::now();
  // A failed download does not stop the bench; got stays 0 and shows up in the byte counts printed
  // below.
  if (auto down = baidu::download(client, "large.bin"); down) got = down->size();
  const double store_large_down = seconds_since(t);
  const long rss_down = peak_rss_kib() / 1024;
  {
    // The peer takes request bodies of a few MiB, so the bare upload sends
    // the same bytes as plain POSTs of one block each.
    std::string again = random_bytes(large_mib << 20, rng);
    // The clock starts after the data is generated. Both peak readings are already taken, so this
    // second buffer does not affect them.
    t = Clock::now();
    for (std::size_t at = 0; at < again.size(); at += baidu::kBlockSize) bare_post(again.substr(at, baidu::kBlockSize));
  }
  const double bare_large_up = seconds_since(t);
  t = Clock::now();
  const std::size_t bare_got = bare_get(client.file_id("/apps/Quillora/sync-v3/large.bin")->first);
  const double bare_large_down = seconds_since(t);
  // Here the ratio is store speed over bare speed, so higher is better: for 256 MiB, 2 s against 1
  // s is 128 against 256 MiB/s and prints 0.50.
  fmt::print("large up:   store {:.0f} MiB/s, bare {:.0f} MiB/s, ratio {:.2f} (target >= 0.5)   load {}\n",
             mib / store_large_up, mib / bare_large_up, bare_large_up / store_large_up, load_average());
  fmt::print("large down: store {:.0f} MiB/s, bare {:.0f} MiB/s, ratio {:.2f} (target >= 0.7), {} / {} bytes   load {}\n",
             mib / store_large_down, mib / bare_large_down, bare_large_down / store_large_down, got, bare_got,
             load_average());
  // The limit allows one copy of the file plus 48 MiB above the baseline: 256 + 48 + 30 = 334 for
  // a baseline of 30.
  fmt::print("peak RSS: {} MiB before the large file, {} MiB after its upload, {} MiB after its download "
             "(target <= {} MiB)\n",
             rss_before, rss_up, rss_down, large_mib + 48 + rss_before);
  // The child waits in pause until this signal; waitpid then reaps it.
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
