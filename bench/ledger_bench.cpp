// ledger_bench [CORPUS]: the sync ledger round over loopback WebDAV beside
// `rclone copy --transfers 1` of the same notes to the same server, in one run.
//
// One `rclone serve webdav` serves a fresh folder; every request of the
// ledger goes through a counting relay in this program, which adds up the
// bytes each way (headers included) and the requests. The run:
//   1. first publish: a ledger round of a copy of the corpus (device A);
//      then `rclone copy --transfers 1` of the corpus to another folder;
//   2. intake: a ledger round of an empty device B on the same target;
//      then `rclone copy --transfers 1` of that folder back to local disk;
//   3. idle round of device A, beside a no-op `rclone copy` of the corpus
//      to the folder it already holds;
//   4. the idle round of a ten-note device on a target of its own, whose
//      request count the idle round's count is compared with.
// Prints times, bytes, requests, records per second, the targets, and the
// peak resident set. See bench/README.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "db/database.h"
#include "platform/process.h"
#include "sync/engine/round_context.h"
#include "sync/engine/sync_paths.h"
#include "sync/ledger/round.h"
#include "sync/local_operation.h"
#include "sync/remote.h"

namespace {

namespace fs = std::filesystem;
using namespace quillora;
using Clock = std::chrono::steady_clock;
using bench::load_average;
using bench::peak_rss_kib;
using bench::run_command;
using bench::seconds_since;

// A TCP relay from a loopback port to the server that counts what passes.
class CountingRelay {
 public:
  // Binds to port 0 on loopback, so the kernel picks a free port, and getsockname reads the chosen
  // one back for port(). The port is set before the accept thread starts. That detached thread
  // works on this object's members, so the relay has to outlive the traffic it carries.
  explicit CountingRelay(int server_port) : server_port_(server_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("relay: no listening socket");
    port_ = ntohs(addr.sin_port);
    std::thread([this] { accept_loop(); }).detach();
  }
  int port() const { return port_; }
  struct Counts {
    std::uint64_t sent = 0, received = 0, requests = 0;
  };
  // Three separate atomic loads, so the figures belong together only while no connection is
  // passing data. The callers read them before and after a round, not during one.
  Counts counts() const { return {sent_.load(), received_.load(), requests_.load()}; }

 private:
  // Gives every accepted connection a thread of its own, so a slow transfer on one connection does
  // not hold up the others.
  void accept_loop() {
    while (true) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      std::thread([this, client] { relay(client); }).detach();
    }
  }
  // Pairs one client connection with one new connection to the server and copies bytes both ways
  // until either side ends. If the server cannot be reached, the client is closed at once and
  // nothing is counted.
  void relay(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(server_port_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(client);
      ::close(server);
      return;
    }
    // One buffer serves both directions, because each chunk read is written out in full before the
    // next read.
    std::vector<char> buf(256 * 1024);
    std::string tail;  // the end of the last chunk, so a request line split in two still counts
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    bool open = true;
    while (open && ::poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2 && open; ++i) {
        // Hangups and errors are handled like data: the read below then returns 0 or less and ends
        // the loop. Left out, poll would keep returning at once for the same descriptor.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
        // Zero is the end of the stream and a negative value an error. Either one, from either
        // side, closes both connections.
        if (n <= 0) {
          open = false;
          break;
        }
        // Index 0 is the client, so only that direction is searched for requests. A response
        // status line starts with the protocol name and has no space before it, so it would not
        // match in any case.
        if (i == 0) {
          sent_ += static_cast<std::uint64_t>(n);
          std::string seen = tail + std::string(buf.data(), static_cast<std::size_t>(n));
          // The pattern is 11 bytes long and the tail holds at most 10, so a match must include at
          // least one new byte and no request counts twice. If a chunk stops after the carriage
          // return, the tail is the pattern's first 10 bytes; the next chunk's newline completes
          // it at position 0, and 0 + 11 > 10 counts it.
          for (auto at = seen.find(" HTTP/1.1\r\n"); at != std::string::npos; at = seen.find(" HTTP/1.1\r\n", at + 1))
            if (at + 11 > tail.size()) ++requests_;
          tail = seen.size() > 10 ? seen.substr(seen.size() - 10) : seen;
        } else {
          received_ += static_cast<std::uint64_t>(n);
        }
        // A write may take only part of the chunk, so it repeats from where it stopped. A failed
        // write clears open, which ends the outer loops as well.
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = ::write(fds[1 - i].fd, buf.data() + done, static_cast<std::size_t>(n - done));
          if (w <= 0) {
            open = false;
            break;
          }
          done += w;
        }
      }
    }
    ::close(client);
    ::close(server);
  }

  int server_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<std::uint64_t> sent_{0}, received_{0}, requests_{0};
};

// One device: its notes folder and its own database.
struct Device {
  // The database folder and the notes folder are separate arguments. The callers pass siblings
  // such as data-a and a, so a scan of the notes never meets the database files.
  Device(const fs::path& dir, const fs::path& notes_dir) : notes(notes_dir) {
    fs::create_directories(dir);
    fs::create_directories(notes);
    auto writer = db::open(dir / "quillora.db");
    ctx.db = std::make_shared<db::DbState>(db::DbState{std::make_shared<db::ConnectionCell>(std::move(writer)),
                                                       std::make_shared<db::ConnectionCell>(db::open_reader(dir / "quillora.db"))});
    // The lambda holds its own copy of the path rather than a pointer to this device.
    ctx.notes_root = [n = notes]() -> std::optional<fs::path> { return n; };
  }
  // Runs one ledger round inside run_preemptible, which supplies the frame. A failure of that
  // wrapper is turned into a SyncResult, so callers handle one result type.
  sync::SyncResult round(const sync::remote::RemoteBackend& backend) {
    auto outcome = sync::local_operation::run_preemptible([&](sync::local_operation::RoundFrame& frame) {
      return sync::ledger::run_ledger_round(frame, ctx, notes, backend);
    });
    return outcome ? *outcome : sync::SyncResult::from_error(outcome.error());
  }
  fs::path notes;
  sync::RoundContext ctx;
};

// The cost of a single round: counts holds the growth of the relay's counters, not their running
// totals.
struct Measured {
  double seconds = 0;
  CountingRelay::Counts counts;
  sync::SyncResult result;
};

// The counters belong to the relay, not to a device, so rounds must be measured one at a time.
// Both snapshots are taken outside the timed part.
Measured measure(CountingRelay& relay, Device& d, const sync::remote::RemoteBackend& backend) {
  const auto before = relay.counts();
  const auto start = Clock::now();
  Measured m;
  m.result = d.round(backend);
  m.seconds = seconds_since(start);
  const auto after = relay.counts();
  m.counts = {after.sent - before.sent, after.received - before.received, after.requests - before.requests};
  return m;
}

void print(const char* what, const Measured& m) {
  const auto& r = m.result;
  std::printf("%-14s %8.2f s  sent %.1f MiB  received %.1f MiB  requests %llu  up %u down %u skipped %u errors %zu\n",
              what, m.seconds, m.counts.sent / 1048576.0, m.counts.received / 1048576.0,
              static_cast<unsigned long long>(m.counts.requests), r.uploaded, r.downloaded, r.skipped, r.errors.size());
  if (!r.errors.empty()) std::printf("  first error: %s\n", r.errors.front().c_str());
}

// Sums what scan_local_files lists, so a file that scan leaves out is not counted. The files
// argument is output only and is reset first.
std::uint64_t folder_bytes(const fs::path& dir, std::size_t& files) {
  std::uint64_t bytes = 0;
  files = 0;
  for (const auto& [rel, hash] : sync::engine::scan_local_files(dir)) {
    bytes += fs::file_size(dir / rel);
    ++files;
  }
  return bytes;
}

// Counts the fsync and fdatasync calls of every thread of this process (and
// of the threads they start) while it lives: strace attached to each task,
// its summary read when it is interrupted.
class FsyncCount {
 public:
  // Lists the threads alive now and passes each to strace with its own -p; -f covers threads they
  // start later. The WebDAV server is a separate process, so its own syncs stay out of the count.
  explicit FsyncCount(fs::path out) : out_(std::move(out)) {
    std::vector<std::string> argv{"strace", "-f", "-c", "-e", "trace=fsync,fdatasync", "-o", out_.string()};
    std::vector<std::string> tasks;
    for (const auto& t : fs::directory_iterator("/proc/self/task")) tasks.push_back(t.path().filename().string());
    for (const auto& t : tasks) {
      argv.push_back("-p");
      argv.push_back(t);
    }
    platform::process::Options options;
    options.argv = argv;
    child_ = std::make_unique<platform::process::Child>(platform::process::spawn(options));
    // Attached once every task names a tracer.
    for (int i = 0; i < 500; ++i) {
      bool all = true;
      for (const auto& t : tasks) all = all && traced("/proc/self/task/" + t + "/status");
      if (all) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("  strace did not attach\n");
  }
  // The calls counted so far; ends the trace.
  long finish() {
    ::kill(child_->pid(), SIGINT);
    // The summary must be complete before it is read, so strace has to exit first.
    child_->wait();
    std::ifstream in(out_);
    std::string line;
    long total = 0;
    while (std::getline(in, line)) {
      // Only the totals row matters, and its fourth field is the number of calls: a row "100.00
      // 0.001200 5 240 total" gives 240. With no such row the result stays 0.
      if (line.find(" total") == std::string::npos) continue;
      std::istringstream fields(line);
      std::string pct, secs, usecs;
      fields >> pct >> secs >> usecs >> total;
    }
    return total;
  }

 private:
  // The label is 10 characters long, so substr(10) leaves the number and stol skips the whitespace
  // before it. A value of 0 means no tracer is attached yet.
  static bool traced(const std::string& status) {
    std::ifstream in(status);
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("TracerPid:")) return std::stol(line.substr(10)) != 0;
    return true;  // the task ended
  }
  fs::path out_;
  std::unique_ptr<platform::process::Child> child_;
};

// The first `count` notes from `skip` on, in path order.
std::vector<fs::path> pick_notes(const fs::path& dir, std::size_t skip, std::size_t count) {
  std::vector<fs::path> notes;
  for (const auto& [rel, hash] : sync::engine::scan_local_files(dir))
    if (rel.ends_with(".md")) notes.push_back(dir / rel);
  // Sorting makes positions repeatable between calls, so ranges that do not overlap select
  // different notes.
  std::sort(notes.begin(), notes.end());
  std::vector<fs::path> out;
  // Returns fewer than count when the folder runs out, and nothing when skip is past the end.
  for (std::size_t i = skip; i < notes.size() && out.size() < count; ++i) out.push_back(notes[i]);
  return out;
}

// Runs the steps in a fixed order, each building on the state the last one left: device A
// publishes, device B takes in, then edits and deletions travel the same way. Work happens on a
// copy of the corpus, so the edits and deletions below never touch the original notes.
int run(const fs::path& corpus) {
  const fs::path work = fs::temp_directory_path() / ("ledger-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "served" / "ledger");
  fs::create_directories(work / "served" / "small");
  fs::create_directories(work / "served" / "rclone");
  // An empty configuration file keeps rclone away from the user's own remotes; the remote is
  // spelled out in full on the command line instead.
  std::ofstream(work / "rclone.conf").close();
  if (run_command({"cp", "-a", corpus.string(), (work / "a").string()}) != 0) return 1;
  ::setenv("XDG_DATA_HOME", (work / "xdg").c_str(), 1);
  std::size_t notes = 0;
  const std::uint64_t note_bytes = folder_bytes(work / "a", notes);

  // Spreads runs over ports 20000 to 39999 by process id: id 45678 gives 20000 + 5678 = 25678.
  const int port = 20000 + ::getpid() % 20000;
  const std::string direct = "http://127.0.0.1:" + std::to_string(port);
  platform::process::Options serve;
  serve.argv = {"rclone", "serve", "webdav", "--config", (work / "rclone.conf").string(), "--addr",
                "127.0.0.1:" + std::to_string(port), (work / "served").string()};
  serve.end_group_on_exit = true;
  auto server = platform::process::spawn(serve);
  // Gives the server time to start listening, since the relay drops a client whose server
  // connection fails.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  CountingRelay relay(port);
  const std::string relayed = "http://127.0.0.1:" + std::to_string(relay.port());
  const sync::remote::RemoteBackend backend(std::in_place_type<sync::webdav::WebDavClient>, relayed + "/ledger/", "u",
                                            "p");
  const std::string conf = (work / "rclone.conf").string();
  // rclone talks to the server directly, so its traffic never reaches the relay's counters. The
  // quotes are needed because the address itself contains colons.
  const std::string remote_dir = ":webdav,url='" + direct + "':/rclone";
  // rclone with its default transfers (4) and checkers (8).
  auto rclone = [&](const char* verb, const std::string& from, const std::string& to, const char* what) {
    const auto start = Clock::now();
    const int code = run_command({"rclone", "--config", conf, verb, from, to});
    const double s = seconds_since(start);
    // A failing rclone is reported but does not change the exit code of the benchmark.
    if (code != 0) std::printf("  rclone %s exit %d\n", verb, code);
    std::printf("%-22s %8.2f s  (rclone %s)  load %s\n", what, s, verb, load_average().c_str());
    return s;
  };
  bool clean = true;
  auto round = [&](Device& d, const char* what) {
    const auto m = measure(relay, d, backend);
    print(what, m);
    // One round with errors makes the whole run fail at the end, though the later steps still run.
    clean = clean && m.result.errors.empty();
    return m;
  };

  std::printf("corpus %s: %zu files, %.1f MiB; load %s\n", corpus.c_str(), notes, note_bytes / 1048576.0,
              load_average().c_str());
  Device a(work / "data-a", work / "a");
  const auto publish = round(a, "first upload");
  const double copy_up = rclone("copy", (work / "a").string(), remote_dir, "rclone up");

  Device b(work / "data-b", work / "b");
  // Device B starts with an empty folder and a new database, so everything it ends up with comes
  // from the target device A has just filled.
  const auto intake = round(b, "first download");
  const double copy_down = rclone("copy", remote_dir, (work / "back").string(), "rclone down");

  const auto idle = round(a, "unchanged round");
  const double copy_noop = rclone("copy", (work / "a").string(), remote_dir, "rclone no-op");
  long idle_fsyncs = 0;
  {
    FsyncCount count(work / "strace-idle.txt");
    // A second unchanged round, run only for the count. The slowdown from tracing stays out of the
    // idle time measured above.
    round(a, "unchanged, strace");
    idle_fsyncs = count.finish();
  }

  // Appending adds 9 bytes to each note, so the size changes as well as the content. Each stream
  // is a temporary that closes at the end of its statement, so the text is written before the
  // round starts.
  for (const auto& note : pick_notes(work / "a", 0, 1000)) std::ofstream(note, std::ios::app) << "\n\nedited\n";
  const auto edits_up = round(a, "1000 edits up");
  const double edits_copy_up = rclone("copy", (work / "a").string(), remote_dir, "rclone 1000 up");
  const auto edits_down = round(b, "1000 edits down");
  const double edits_copy_down = rclone("copy", remote_dir, (work / "back").string(), "rclone 1000 down");

  // Skips the 1000 notes edited above, so edits and deletions hit different files. A corpus of
  // 1000 notes or fewer has nothing deleted here.
  for (const auto& note : pick_notes(work / "a", 1000, 300)) fs::remove(note);
  const auto deletes_up = round(a, "300 deletions up");
  // rclone copy never deletes at the destination, so sync is the command that matches a round
  // carrying deletions.
  const double deletes_sync_up = rclone("sync", (work / "a").string(), remote_dir, "rclone sync 300 up");
  const auto deletes_down = round(b, "300 deletions in");
  const double deletes_sync_down = rclone("sync", remote_dir, (work / "back").string(), "rclone sync 300 in");

  const sync::remote::RemoteBackend small_backend(std::in_place_type<sync::webdav::WebDavClient>,
                                                  relayed + "/small/", "u", "p");
  Device small(work / "data-small", work / "small");
  for (int i = 0; i < 10; ++i) std::ofstream(work / "small" / (std::to_string(i) + ".md")) << "note " << i;
  // The first round publishes the ten notes, so that the measured round after it has nothing left
  // to send.
  small.round(small_backend);
  const auto small_idle = measure(relay, small, small_backend);
  print("unchanged, 10 notes", small_idle);

  // Divides the ledger's time by rclone's: 7 s against 10 s prints 0.70. The target is only
  // printed; missing it does not fail the run.
  auto ratio = [](const char* what, double ours, double floor, double target) {
    std::printf("%-18s %8.2f s  rclone %8.2f s  ratio %.2f (target at most %.1f)\n", what, ours, floor, ours / floor,
                target);
  };
  std::printf("\n");
  ratio("first upload", publish.seconds, copy_up, 0.7);
  ratio("first download", intake.seconds, copy_down, 0.7);
  // Setting the two request counts side by side shows whether an unchanged round costs more
  // requests as the number of notes grows.
  std::printf("unchanged round    %8.2f s (target at most 1 s), %ld fsync/fdatasync calls (target at most 200), "
              "no-op rclone copy %.2f s, requests %llu (10 notes: %llu)\n",
              idle.seconds, idle_fsyncs, copy_noop, static_cast<unsigned long long>(idle.counts.requests),
              static_cast<unsigned long long>(small_idle.counts.requests));
  ratio("1000 edits up", edits_up.seconds, edits_copy_up, 0.5);
  ratio("1000 edits down", edits_down.seconds, edits_copy_down, 0.5);
  ratio("300 deletions up", deletes_up.seconds, deletes_sync_up, 1.0);
  ratio("300 deletions in", deletes_down.seconds, deletes_sync_down, 1.0);
  // The divisor is the size of the notes before any edits, which is also what these two rounds
  // carried. A value of 1.10 means 10 percent more traffic than note bytes.
  std::printf("bytes: first upload %.2f x notes, first download %.2f x notes (headers included)\n",
              static_cast<double>(publish.counts.sent + publish.counts.received) / static_cast<double>(note_bytes),
              static_cast<double>(intake.counts.sent + intake.counts.received) / static_cast<double>(note_bytes));
  std::printf("peak RSS  %.1f MiB\n", peak_rss_kib() / 1024.0);
  std::printf("load after %s\n", load_average().c_str());
  std::size_t got = 0, expected = 0;
  folder_bytes(work / "b", got);
  folder_bytes(work / "a", expected);
  std::printf("device A holds %zu files, device B %zu\n", expected, got);
  fs::remove_all(work);
  // Success needs error-free rounds and equal file counts on both devices. Only the number of
  // files is compared, not their content.
  return clean && got == expected ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("QUILLORA_BENCH_CORPUS");
  // The argument wins over the environment variable, and that over the default. A variable set to
  // an empty string still counts as set, and then fails the folder check below.
  const fs::path corpus = argc > 1 ? argv[1] : env ? env : "/tmp/quillora-corpus-20k";
  if (!fs::is_directory(corpus)) {
    std::fprintf(stderr, "no corpus at %s (make-corpus --out DIR --notes 20000)\n", corpus.c_str());
    return 1;
  }
  return run(corpus);
}
