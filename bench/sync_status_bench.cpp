// sync_status_bench: the status and audit commands on a large database.
//
// A fresh database gets one WebDAV ledger target with 20,000 baseline rows
// and 100,000 sync_log rows; then get_sync_v3_status for that target and
// list_sync_v3_event_audit (limit 30) run `runs` times each through
// dispatch_command on the serial command thread, after one warm-up call.
// Then, on a database and notes folder of its own, the watcher of
// start_file_watch_webdav at interval 0 against `rclone serve webdav`: the
// time from a note's write to its bytes in a file of rclone's folder, `runs`
// notes one after another (each after the previous round has finished).
// Prints the medians and the load average. See bench/README.md.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access/path_policy.h"
#include "bench_support.h"
#include "db/connection.h"
#include "db/database.h"
#include "bridge/app_state.h"
#include "shell/dispatch.h"
#include "support/rclone_webdav.h"
#include "sync/engine/round_context.h"
#include "sync/ledger/targets.h"
#include "sync/watcher.h"
#include "sync/watcher_control.h"
#include "sync/webdav.h"

namespace {

namespace fs = std::filesystem;
using quillora::bench::Clock;
using quillora::bench::load_average;
using quillora::bench::median;

// The log loop takes note numbers modulo this, so the 100,000 log rows name each of 20,000 notes
// five times.
constexpr int kFiles = 20'000;
constexpr int kLogRows = 100'000;
// Address and user go both into the identity under which the target is registered and into
// status_args. They have to agree, or the status call would not ask about the target that holds
// the seeded rows.
constexpr const char* kRemote = "http://127.0.0.1:1/dav";
constexpr const char* kUser = "bench";

// One command through the bridge; milliseconds until its answer.
double timed_call(quillora::bridge::AppState& app, const std::string& name, const quillora::Json& payload) {
  // The clock stops once call_command has returned the reply. A reply holding a string is an error
  // and ends the process, so a command that fails quickly cannot slip into the medians as a good
  // sample.
  const auto start = Clock::now();
  const quillora::bridge::Reply reply = quillora::bench::call_command(app, name, payload);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (std::holds_alternative<std::string>(reply)) {
    std::fprintf(stderr, "%s failed: %s\n", name.c_str(), std::get<std::string>(reply).c_str());
    std::exit(1);
  }
  return ms;
}

// Looks for the bytes inside the files and not for a file name, so it does not depend on how the
// sync names or lays out what it uploads. A walk that hits an error gives false, and the caller's
// polling tries again.
bool folder_holds(const fs::path& dir, const std::string& bytes) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // An entry that vanished since it was listed gives false here and is skipped; the increment
    // then sets ec anew, so the walk goes on.
    if (!it->is_regular_file(ec)) continue;
    if (quillora::bench::read_text(it->path()).find(bytes) != std::string::npos) return true;
  }
  return false;
}

// The watcher at interval 0: milliseconds from each note's write to its bytes
// in rclone's folder.
std::vector<double> watcher_delays(const fs::path& base, int runs, const std::atomic<bool>& unlocked) {
  using namespace std::chrono_literals;
  // Declared before app, so the server is destroyed after it and is still there while the watcher
  // runs.
  quillora::testing::RcloneWebdav server;
  const fs::path notes = base / "notes";
  auto app = quillora::bench::open_app(base / "data", notes, unlocked);
  app->sync_state = std::make_shared<quillora::sync::watcher_control::SyncState>(true);
  // Counts finished rounds. It is atomic because the event handler may run on another thread than
  // the one polling it below.
  std::atomic<int> finished{0};
  app->events = [&](std::string_view name, const quillora::Json&, std::optional<std::string>) {
    if (name == quillora::sync::watcher::kSyncFinished) finished.fetch_add(1);
  };
  // Stored before the start command, so that the watcher does not begin with another interval.
  quillora::sync::watcher::store_sync_interval(0);
  timed_call(*app, "start_file_watch_webdav",
             {{"localPath", fs::canonical(notes).string()},
              {"nasPath", server.url("/")},
              {"username", server.user()},
              {"password", server.password()}});
  // Checks every 2 ms, the condition first and the limit after it. Running out of time ends the
  // process, as no delay could be reported.
  const auto wait_until = [](auto pred, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (!pred()) {
      if (Clock::now() > until) {
        std::fprintf(stderr, "the watcher did not answer within %lld s\n", static_cast<long long>(limit.count()));
        std::exit(1);
      }
      std::this_thread::sleep_for(2ms);
    }
  };
  wait_until([&] { return finished.load() >= 1; }, 60s);  // the start-up round
  std::vector<double> delays;
  for (int i = 0; i < runs; ++i) {
    // Read before the write: a round that finishes while the bytes are still being looked for then
    // counts in the last wait of this loop.
    const int before = finished.load();
    // The number and the words after it make each text unique: "watched note 1 of" does not match
    // inside "watched note 10 of".
    const std::string bytes = "watched note " + std::to_string(i) + " of bench " + std::to_string(::getpid());
    const auto start = Clock::now();
    // The temporary stream closes at the end of the statement, so the whole note is on disk before
    // polling starts.
    std::ofstream(notes / ("w" + std::to_string(i) + ".md"), std::ios::binary) << bytes;
    wait_until([&] { return folder_holds(server.dir(), bytes); }, 60s);
    // The delay includes the last folder walk and up to about one 2 ms pause, so it slightly
    // overstates the true time.
    delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    wait_until([&] { return finished.load() > before; }, 60s);
  }
  timed_call(*app, "stop_file_watch", quillora::Json::object());
  // The event handler refers to finished, which is destroyed before app because it was declared
  // later. Joining here means no round of the watcher can touch the counter after that.
  app->sync_state.reset();  // joins the watcher
  return delays;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number; raising it to 1 leaves at least one sample for
  // each median.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
  const fs::path base = fs::temp_directory_path() / ("quillora-status-bench-" + std::to_string(::getpid()));
  // An atomic cannot be copied, so both apps work with this one object. It stands outside the
  // block to outlive them.
  const std::atomic<bool> unlocked{false};
  {
    auto app_ptr = quillora::bench::open_app(base / "data", base / "notes", unlocked);
    quillora::bridge::AppState& app = *app_ptr;
    quillora::sync::RoundContext ctx;
    ctx.db = app.db;

    const quillora::sync::webdav::WebDavClient client(kRemote, kUser, "");
    const std::string identity = quillora::sync::webdav::webdav_remote_identity(client).value();
    if (!quillora::sync::ledger::register_sync_target(ctx, "bench-target", "webdav", identity,
                                                      fs::canonical(base / "notes"))) {
      std::fprintf(stderr, "cannot register the target\n");
      return 1;
    }
    {
      // Held only for the seeding. The inner block releases it before the timed calls, which wait
      // for an answer from the command thread and could hang if a command needed the writer.
      std::lock_guard lock(app.db->writer->mutex);
      auto& conn = *app.db->writer->connection;
      // One transaction for all 120,000 inserts, instead of a commit for each.
      conn.execute_batch("BEGIN");
      auto files = conn.prepare_cached(
          "INSERT INTO sync_target_files(target_id,rel_path,last_hash,heads) VALUES ('bench-target',?1,?2,'[]')");
      for (int i = 0; i < kFiles; ++i) {
        // Fills 50 folders with 400 files each, every tenth file a .png: i = 20 gives
        // "folder20/note20.png", i = 21 "folder21/note21.md".
        files->bind(1, "folder" + std::to_string(i % 50) + "/note" + std::to_string(i) + (i % 10 ? ".md" : ".png"));
        files->bind(2, "hash" + std::to_string(i));
        files->exec();
        files->reset();
      }
      auto log = conn.prepare_cached(
          "INSERT INTO sync_log(file_path,action,status,error_message,target_id) VALUES (?1,?2,?3,?4,'bench-target')");
      for (int i = 0; i < kLogRows; ++i) {
        // Row 0 and every 17th after it fail, 5,883 in all. The rounds fall on every 100th row, so
        // both meet at multiples of 1,700 and the log also holds failed rounds.
        const bool failed = i % 17 == 0;
        log->bind(1, "note" + std::to_string(i % kFiles) + ".md");
        log->bind(2, i % 100 == 0 ? "sync_round" : "upload");
        log->bind(3, failed ? "failed" : "success");
        if (failed) {
          log->bind(4, "HTTP 503 Service Unavailable");
        } else {
          // Binds NULL. reset() keeps earlier bindings, so without this a success row would carry
          // the error message of the failed row before it.
          log->bind(4);
        }
        log->exec();
        log->reset();
      }
      conn.execute_batch("COMMIT");
    }

    const quillora::Json status_args{{"backend", "webdav"},
                                     {"localPath", (base / "notes").string()},
                                     {"remoteUrl", kRemote},
                                     {"username", kUser}};
    const quillora::Json audit_args{{"limit", 30}};
    std::printf("load before: %s\n", load_average().c_str());
    timed_call(app, "get_sync_v3_status", status_args);
    timed_call(app, "list_sync_v3_event_audit", audit_args);
    std::vector<double> status, audit;
    // The two commands alternate, so a change in machine load during the run touches both medians
    // alike.
    for (int i = 0; i < runs; ++i) {
      status.push_back(timed_call(app, "get_sync_v3_status", status_args));
      audit.push_back(timed_call(app, "list_sync_v3_event_audit", audit_args));
    }
    std::printf("get_sync_v3_status (WebDAV target, %d files, %d log rows): median %.2f ms over %d runs\n", kFiles,
                kLogRows, median(status), runs);
    std::printf("list_sync_v3_event_audit (limit 30): median %.2f ms over %d runs\n", median(audit), runs);
  }
  // rclone is optional: without it the medians above still stand and the run ends with 0.
  if (quillora::testing::RcloneWebdav::available()) {
    const auto delays = watcher_delays(base / "watch", runs, unlocked);
    std::printf("watcher at interval 0, a note's write to its bytes in rclone's folder: median %.0f ms over %d runs\n",
                median(delays), runs);
  } else {
    std::printf("watcher: rclone is not installed\n");
  }
  std::printf("load after: %s\n", load_average().c_str());
  std::error_code ec;
  // Both databases and notes folders lie under base. With the error code, a failed removal neither
  // throws nor changes the exit code.
  fs::remove_all(base, ec);
  return 0;
}
