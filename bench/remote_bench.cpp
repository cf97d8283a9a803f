// remote_bench: the WebDAV store against rclone's own client, on one
// `rclone serve webdav` over loopback, in the same run.
//
//   remote_bench [--corpus DIR] [--threads N] [--attachment-mib M]
//
// Phases: upload of the corpus through the store (N threads, one backend)
// and `rclone copy --transfers N` of the same folder; download through the
// store (walk, then N threads writing files) and `rclone copy` back. For the
// store phases it counts the new TCP connections to the server (from
// /proc/net/tcp, where closed ones linger in TIME_WAIT). Finally one
// attachment of M MiB goes up and down, and the growth of the peak resident
// set is shown beside its size. Each figure comes with the load average.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/http.h"
#include "platform/process.h"
#include "sync/remote.h"

namespace {

namespace fs = std::filesystem;
namespace remote = quillora::sync::remote;
namespace process = quillora::platform::process;
using Clock = std::chrono::steady_clock;
using quillora::bench::load_average;
using quillora::bench::peak_rss_kib;
using quillora::bench::seconds_since;
using namespace std::chrono_literals;

// Binding with the port left at zero makes the kernel pick an unused one, and getsockname then
// reads the choice back. The socket is closed before returning because the server has to bind the
// same port itself.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Local ports of this machine's TCP sockets whose remote port is `port`.
std::set<std::string> client_ports(std::uint16_t port) {
  // The socket state isn't looked at, so a connection that has already closed still counts while
  // the kernel lists it.
  std::set<std::string> out;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // The first line of the table holds column titles.
  std::getline(in, line);
  // The table writes ports as four upper-case hex digits after a colon, so port 8080 is matched as
  // ":1F90".
  const std::string remote_port = fmt::format(":{:04X}", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem;
    fields >> slot >> local >> rem;
    if (rem.ends_with(remote_port)) out.insert(local);
  }
  return out;
}

// Counts the local ends present now but not in the earlier snapshot. With A and B before and B, C
// and D now, the result is 2.
std::size_t new_connections(const std::set<std::string>& before, std::uint16_t port) {
  std::size_t n = 0;
  for (const auto& p : client_ports(port)) n += before.contains(p) ? 0 : 1;
  return n;
}


// Blocks until the command ends, so a caller's clock covers process start as well as the transfer.
// argv needs at least two entries, since the error text reads the second.
void run(std::vector<std::string> argv) {
  process::Options o;
  o.argv = std::move(argv);
  auto child = process::spawn(o);
  const auto status = child.wait();
  if (!status.success()) throw std::runtime_error("command failed: " + o.argv[0] + " " + o.argv[1]);
}

// Workers draw indexes from one shared counter, so each index is run once and a slow job doesn't
// hold up the rest. The jthreads join when the vector is destroyed, which comes before the counter
// goes, so all jobs are done on return. The single job object is called from several threads at
// once, and an exception escaping it would end the program.
template <class Job>
void in_threads(int threads, std::size_t count, Job job) {
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) job(i);
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each result as its phase ends, even when the output goes to a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fs::path corpus = "/tmp/quillora-corpus-20k";
  int threads = 4;
  std::size_t attachment_mib = 64;
  // Arguments are read in pairs: an unknown flag is skipped with its value, and a last flag
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--corpus") corpus = argv[i + 1];
    if (flag == "--threads") threads = std::stoi(argv[i + 1]);
    if (flag == "--attachment-mib") attachment_mib = std::stoul(argv[i + 1]);
  }
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(corpus)) {
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), corpus).generic_string());
  }
  const fs::path work = fs::temp_directory_path() / fmt::format("remote-bench-{}", ::getpid());
  fs::create_directories(work / "served");
  // An empty config keeps the user's own rclone settings out of the run; the remote is described
  // wholly on the command line.
  std::ofstream(work / "rclone.conf").close();
  const std::uint16_t port = free_port();
  process::Options serve;
  serve.argv = {"rclone", "serve", "webdav", "--config", (work / "rclone.conf").string(), "--addr",
                fmt::format("127.0.0.1:{}", port), (work / "served").string()};
  serve.end_group_on_exit = true;
  auto server = process::spawn(serve);
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  // The server needs time to start listening, so HttpError is swallowed and the probe repeated,
  // with up to 200 pauses of 50 ms, about 10 s. 207 is the WebDAV success reply to PROPFIND.
  for (int i = 0; i < 200; ++i) {
    try {
      quillora::http::Request probe{.method = "PROPFIND", .url = base + "/", .headers = {{"Depth", "0"}}};
      if (quillora::http::send(probe).status == 207) break;
    } catch (const quillora::http::HttpError&) {
    }
    std::this_thread::sleep_for(50ms);
  }
  // The quotes are needed because the URL itself contains colons, which would otherwise end the
  // connection string.
  const std::string rclone_remote = fmt::format(":webdav,url='{}':", base);
  fmt::print("corpus {} ({} files), {} threads\n", corpus.string(), files.size(), threads);

  {
    remote::RemoteBackend backend(std::in_place_type<quillora::sync::webdav::WebDavClient>, base + "/store", "u",
                                  "p");
    const auto ports = client_ports(port);
    auto start = Clock::now();
    std::atomic<std::size_t> failures{0};
    in_threads(threads, files.size(), [&](std::size_t i) {
      if (!remote::upload_file(backend, files[i], corpus / files[i])) ++failures;
    });
    const double store_up = seconds_since(start);
    const std::size_t conns_up = new_connections(ports, port);
    fmt::print("upload   store  {:7.2f} s  {} new connections  {} failures  load {}\n", store_up, conns_up,
               failures.load(), load_average());
    start = Clock::now();
    // Goes to a folder of its own beside /store, since rclone copy skips files that already match
    // at the target.
    run({"rclone", "--config", (work / "rclone.conf").string(), "copy", "--transfers", std::to_string(threads),
         corpus.string(), rclone_remote + "/rclone"});
    const double rclone_up = seconds_since(start);
    // The ratio is store time over rclone time: 12 s against 8 s prints 1.50, so above 1 the store
    // is slower.
    fmt::print("upload   rclone {:7.2f} s  ratio {:.2f}  load {}\n", rclone_up, store_up / rclone_up, load_average());

    // A fresh snapshot keeps the upload's connections out of the download count.
    const auto ports_down = client_ports(port);
    start = Clock::now();
    // The walk is inside the timed span, as rclone also has to list the remote before copying.
    auto listed = remote::list_recursive(backend, "");
    if (!listed) throw std::runtime_error(listed.error().text);
    std::vector<std::string> remote_files;
    for (const auto& e : *listed) {
      // Dropping the first character turns "/a/b.md" into "a/b.md". Joining an absolute path to
      // the target folder would discard that folder.
      if (!e.is_dir) remote_files.push_back(e.path.substr(1));
    }
    const fs::path down = work / "down-store";
    // Resetting is fine here because the upload workers have been joined.
    failures = 0;
    in_threads(threads, remote_files.size(), [&](std::size_t i) {
      auto bytes = remote::download(backend, remote_files[i]);
      if (!bytes) {
        ++failures;
        return;
      }
      const fs::path target = down / fs::path(remote_files[i]);
      fs::create_directories(target.parent_path());
      std::ofstream(target, std::ios::binary) << *bytes;
    });
    const double store_down = seconds_since(start);
    fmt::print("download store  {:7.2f} s  {} files  {} new connections  {} failures  load {}\n", store_down,
               remote_files.size(), new_connections(ports_down, port), failures.load(), load_average());
    start = Clock::now();
    run({"rclone", "--config", (work / "rclone.conf").string(), "copy", "--transfers", std::to_string(threads),
         rclone_remote + "/store", (work / "down-rclone").string()});
    const double rclone_down = seconds_since(start);
    fmt::print("download rclone {:7.2f} s  ratio {:.2f}  load {}\n", rclone_down, store_down / rclone_down,
               load_average());

    // A peak never falls, so this baseline already includes the corpus phases, and only memory
    // beyond it shows up as growth.
    const long before = peak_rss_kib();
    fmt::print("peak RSS before the attachment {} MiB\n", before / 1024);
    {
      // The shift turns MiB into bytes, 64 becoming 67108864. The buffer's scope ends before the
      // download, so the two copies don't add up in the peak.
      std::string big(attachment_mib << 20, 'a');
      start = Clock::now();
      if (auto up = remote::upload(backend, "assets/big.bin", std::move(big)); !up) throw std::runtime_error(up.error().text);
    }
    auto got = remote::download(backend, "assets/big.bin");
    // Only the length is compared, not the content.
    if (!got || got->size() != attachment_mib << 20) throw std::runtime_error("attachment round trip failed");
    const long after = peak_rss_kib();
    // Both sides of the growth are in KiB: 131072 more for a 64 MiB attachment (65536 KiB) prints
    // 2.00x.
    fmt::print("attachment {} MiB up and down {:.2f} s; peak RSS {} MiB, growth {:.2f}x its size  load {}\n",
               attachment_mib, seconds_since(start), after / 1024,
               static_cast<double>(after - before) / static_cast<double>(attachment_mib << 10), load_average());
  }
  fs::remove_all(work);
  return 0;
}
