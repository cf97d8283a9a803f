// sync_bench: the warm local scan of a sync round against its floor.
//
// The scan (sync::engine::scan_local_files: a walk that follows no link, and
// SHA-256 of every syncable file on a few threads) runs once to warm the page
// cache, then `runs` times; the floor is `find DIR -type f -print0 | xargs -0
// sha256sum`, timed the same number of times in the same run, alternating
// with the scan so that both see the same load. Medians are printed with the
// load average before and after.
//
// sync_bench --round [DIR]: the legacy manifest round over loopback. One
// `rclone serve webdav` serves two fresh folders; a round syncs a copy of the
// corpus into the first (the first round, beside `rclone copy` of the same
// folder into the second, in the same run), then a second round runs on
// nothing changed. Prints the times, the counters (an unchanged round
// uploads and downloads nothing) and the peak resident set. See
// bench/README.md.
//
// sync_bench --ledger-round [DIR] [nginx|apache]: the ledger round against a
// server started from tests/support/dav_servers (nginx by default): a first
// round publishes the corpus, then an unchanged round runs; the server's
// access log gives the unchanged round's requests and bytes, by method and
// path.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "bench_support.h"
#include "db/database.h"
#include "platform/process.h"
#include "support/dav_servers.h"
#include "sync/engine/manifest_round.h"
#include "sync/ledger/round.h"
#include "sync/engine/round_context.h"
#include "sync/engine/sync_paths.h"
#include "sync/local_operation.h"
#include "sync/remote.h"

namespace {

using quillora::bench::Clock;
using quillora::bench::load_average;
using quillora::bench::median;
using quillora::bench::quoted;
using quillora::bench::run_command;

int round_bench(const std::filesystem::path& corpus) {
  namespace fs = std::filesystem;
  namespace process = quillora::platform::process;
  using namespace quillora;
  const fs::path work = fs::temp_directory_path() / ("sync-round-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "served" / "round");
  fs::create_directories(work / "served" / "rclone");
  std::ofstream(work / "rclone.conf").close();
  if (run_command({"cp", "-a", corpus.string(), (work / "notes").string()}) != 0) return 1;
  ::setenv("XDG_DATA_HOME", (work / "xdg").c_str(), 1);

  const int port = 20000 + ::getpid() % 20000;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  process::Options serve;
  serve.argv = {"rclone", "serve", "webdav", "--config", (work / "rclone.conf").string(), "--addr",
                "127.0.0.1:" + std::to_string(port), (work / "served").string()};
  serve.end_group_on_exit = true;
  auto server = process::spawn(serve);
  std::this_thread::sleep_for(std::chrono::seconds(2));

  auto db = std::make_shared<db::DbState>(db::DbState{
      std::make_shared<db::ConnectionCell>(db::open(work / "quillora.db")),
      std::make_shared<db::ConnectionCell>(db::open_reader(work / "quillora.db"))});
  sync::RoundContext ctx;
  ctx.db = db;
  const fs::path notes = work / "notes";
  ctx.notes_root = [notes]() -> std::optional<fs::path> { return notes; };
  const sync::remote::RemoteBackend backend(std::in_place_type<sync::webdav::WebDavClient>, base + "/round/", "u",
                                            "p");
  auto round = [&] {
    auto outcome = sync::local_operation::run_preemptible([&](sync::local_operation::RoundFrame& frame) {
      return sync::engine::run_manifest_round(frame, notes, ctx, backend);
    });
    return outcome ? *outcome : sync::SyncResult::from_error(outcome.error());
  };
  auto print = [](const char* what, double seconds, const sync::SyncResult& r) {
    std::printf("%-16s %8.2f s  up %u down %u skipped %u conflicts %u errors %zu\n", what, seconds, r.uploaded,
                r.downloaded, r.skipped, r.conflicts, r.errors.size());
    if (!r.errors.empty()) std::printf("  first error: %s\n", r.errors.front().c_str());
  };

  std::printf("corpus %s, load %s\n", corpus.c_str(), load_average().c_str());
  auto start = Clock::now();
  const auto first = round();
  const double first_s = std::chrono::duration<double>(Clock::now() - start).count();
  print("first round", first_s, first);
  std::printf("  load %s\n", load_average().c_str());

  start = Clock::now();
  const int copied = run_command({"rclone", "--config", (work / "rclone.conf").string(), "copy", corpus.string(),
                                  ":webdav,url='" + base + "':/rclone"});
  const double rclone_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-16s %8.2f s  (rclone copy, default flags: --transfers 4 --checkers 8), exit %d\n", "rclone copy",
              rclone_s, copied);
  std::printf("ratio            %8.2f (target at most 1.50)  load %s\n", first_s / rclone_s, load_average().c_str());

  start = Clock::now();
  const auto again = round();
  print("unchanged round", std::chrono::duration<double>(Clock::now() - start).count(), again);
  std::printf("  target under 1 s with up 0 and down 0; load %s\n", load_average().c_str());
  std::printf("peak RSS         %8.1f MiB (target under 200)\n", quillora::bench::peak_mib());
  fs::remove_all(work);
  return first.errors.empty() && again.errors.empty() ? 0 : 1;
}

// The path of a logged request with hashes and ids folded: "objects/*".
std::string request_kind(const std::string& line) {
  std::istringstream in(line);
  std::string method, path;
  in >> method >> path;
  for (const char* folder : {"/objects/", "/events/"}) {
    const auto at = path.find(folder);
    if (at != std::string::npos && at + std::strlen(folder) < path.size())
      path = path.substr(0, at + std::strlen(folder)) + "*";
  }
  return method + " " + path;
}

int ledger_round_bench(const std::filesystem::path& corpus, quillora::testing::DavKind kind) {
  namespace fs = std::filesystem;
  using namespace quillora;
  const fs::path work = fs::temp_directory_path() / ("sync-ledger-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  if (run_command({"cp", "-a", corpus.string(), (work / "notes").string()}) != 0) return 1;
  ::setenv("XDG_DATA_HOME", (work / "xdg").c_str(), 1);
  auto server = testing::start_dav(kind);
  auto db = std::make_shared<db::DbState>(db::DbState{
      std::make_shared<db::ConnectionCell>(db::open(work / "quillora.db")),
      std::make_shared<db::ConnectionCell>(db::open_reader(work / "quillora.db"))});
  sync::RoundContext ctx;
  ctx.db = db;
  const fs::path notes = work / "notes";
  ctx.notes_root = [notes]() -> std::optional<fs::path> { return notes; };
  auto round = [&] {
    const sync::remote::RemoteBackend backend(std::in_place_type<sync::webdav::WebDavClient>,
                                              server->url("/vault/"), server->user(), server->password());
    auto outcome = sync::local_operation::run_preemptible([&](sync::local_operation::RoundFrame& frame) {
      return sync::ledger::run_ledger_round(frame, ctx, notes, backend);
    });
    return outcome ? *outcome : sync::SyncResult::from_error(outcome.error());
  };
  auto print = [](const char* what, double seconds, const sync::SyncResult& r) {
    std::printf("%-16s %8.2f s  up %u down %u skipped %u conflicts %u errors %zu\n", what, seconds, r.uploaded,
                r.downloaded, r.skipped, r.conflicts, r.errors.size());
    if (!r.errors.empty()) std::printf("  first error: %s\n", r.errors.front().c_str());
  };
  std::printf("corpus %s, server %s, load %s\n", corpus.c_str(), std::string(testing::dav_kind_name(kind)).c_str(),
              load_average().c_str());
  auto start = Clock::now();
  const auto first = round();
  print("first round", std::chrono::duration<double>(Clock::now() - start).count(), first);
  bool clean = first.errors.empty();
  for (int i = 0; i < 2; ++i) {
    const std::size_t logged = server->requests().size();
    start = Clock::now();
    const auto again = round();
    print("unchanged round", std::chrono::duration<double>(Clock::now() - start).count(), again);
    clean = clean && again.errors.empty();
    const auto lines = server->requests();
    std::map<std::string, std::pair<std::size_t, std::uint64_t>> kinds;
    std::uint64_t sent = 0, received = 0;
    for (std::size_t n = logged; n < lines.size(); ++n) {
      std::istringstream in(lines[n]);
      std::string method, path, status;
      std::uint64_t out = 0, got = 0;
      in >> method >> path >> status >> out >> got;
      sent += out;
      received += got;
      auto& k = kinds[request_kind(lines[n]) + " " + status];
      ++k.first;
      k.second += out;
    }
    std::printf("  requests %zu, bytes from the server %llu, to the server %llu\n", lines.size() - logged,
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received));
    for (const auto& [k, v] : kinds)
      std::printf("    %4zu  %10llu B  %s\n", v.first, static_cast<unsigned long long>(v.second), k.c_str());
  }
  std::printf("peak RSS         %8.1f MiB\n", quillora::bench::peak_mib());
  server.reset();
  fs::remove_all(work);
  return clean ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--ledger-round") {
    const char* env = std::getenv("QUILLORA_BENCH_CORPUS");
    const auto kind = argc > 3 && std::string(argv[3]) == "apache" ? quillora::testing::DavKind::kApache
                                                                   : quillora::testing::DavKind::kNginx;
    return ledger_round_bench(argc > 2 ? argv[2] : env ? env : "/tmp/quillora-corpus-20k", kind);
  }
  if (argc > 1 && std::string(argv[1]) == "--round") {
    const char* env = std::getenv("QUILLORA_BENCH_CORPUS");
    return round_bench(argc > 2 ? argv[2] : env ? env : "/tmp/quillora-corpus-20k");
  }
  const char* env = std::getenv("QUILLORA_BENCH_CORPUS");
  const std::filesystem::path corpus = argc > 1 ? argv[1] : env ? env : "/tmp/quillora-corpus-20k";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (!std::filesystem::is_directory(corpus)) {
    std::fprintf(stderr, "no corpus at %s (make-corpus --out DIR --notes 20000)\n", corpus.c_str());
    return 1;
  }
  const std::string floor_command =
      "find " + quoted(corpus.string()) + " -type f -print0 | xargs -0 sha256sum > /dev/null";

  std::printf("corpus %s, %d runs, load %s\n", corpus.c_str(), runs, load_average().c_str());
  const auto warm = quillora::sync::engine::scan_local_files(corpus);  // warms the page cache
  if (std::system(floor_command.c_str()) != 0) return 1;
  std::printf("files in the snapshot: %zu\n", warm.size());

  std::vector<double> scan_ms, floor_ms;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    const auto snapshot = quillora::sync::engine::scan_local_files(corpus);
    scan_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (snapshot.size() != warm.size()) return 1;
    start = Clock::now();
    if (std::system(floor_command.c_str()) != 0) return 1;
    floor_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const double scan = median(scan_ms), floor = median(floor_ms);
  std::printf("warm scan  median %.1f ms\n", scan);
  std::printf("floor      median %.1f ms (find | xargs sha256sum)\n", floor);
  std::printf("ratio      %.2f (target at most 2.00)\n", scan / floor);
  std::printf("load after %s\n", load_average().c_str());
  return 0;
}
