// sync_status_bench: the status and audit commands on a large database.
//
// A fresh database gets one WebDAV ledger target with 20,000 baseline rows
// and 100,000 sync_log rows; then get_sync_v3_status for that target and
// list_sync_v3_event_audit (limit 30) run `runs` times each through
// dispatch_command on the serial command thread, after one warm-up call.
// Prints the medians and the load average. See bench/README.md.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "access/path_policy.h"
#include "db/connection.h"
#include "db/database.h"
#include "shell/app_state.h"
#include "shell/dispatch.h"
#include "sync/engine/round_context.h"
#include "sync/ledger/targets.h"
#include "sync/webdav.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 20'000;
constexpr int kLogRows = 100'000;
constexpr const char* kRemote = "http://127.0.0.1:1/dav";
constexpr const char* kUser = "bench";

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One command through the bridge; milliseconds until its answer.
double timed_call(quillora::shell::AppState& app, const std::string& name, const quillora::Json& payload) {
  std::promise<quillora::shell::Reply> answer;
  auto done = answer.get_future();
  const auto start = Clock::now();
  quillora::shell::dispatch_command(app, {name, payload, "main", true},
                                    [&](quillora::shell::Reply r) { answer.set_value(std::move(r)); });
  const quillora::shell::Reply reply = done.get();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (std::holds_alternative<std::string>(reply)) {
    std::fprintf(stderr, "%s failed: %s\n", name.c_str(), std::get<std::string>(reply).c_str());
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
  const fs::path base = fs::temp_directory_path() / ("quillora-status-bench-" + std::to_string(::getpid()));
  fs::create_directories(base / "notes");
  fs::create_directories(base / "data");
  {
    quillora::shell::AppState app(base / "data", base / "data" / "quillora.db");
    auto policy = std::make_shared<quillora::path_policy::PathPolicy>(base / "data");
    policy->set_trusted_root(fs::canonical(base / "notes"));
    app.policy.store(policy);
    auto writer = quillora::db::open(app.database_path);
    auto reader = quillora::db::open_reader(app.database_path);
    app.db = std::make_shared<quillora::db::DbState>(
        quillora::db::DbState{std::make_shared<quillora::db::ConnectionCell>(std::move(writer)),
                              std::make_shared<quillora::db::ConnectionCell>(std::move(reader))});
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
      std::lock_guard lock(app.db->writer->mutex);
      auto& conn = *app.db->writer->connection;
      conn.execute_batch("BEGIN");
      auto files = conn.prepare_cached(
          "INSERT INTO sync_target_files(target_id,rel_path,last_hash,heads) VALUES ('bench-target',?1,?2,'[]')");
      for (int i = 0; i < kFiles; ++i) {
        files->bind(1, "folder" + std::to_string(i % 50) + "/note" + std::to_string(i) + (i % 10 ? ".md" : ".png"));
        files->bind(2, "hash" + std::to_string(i));
        files->exec();
        files->reset();
      }
      auto log = conn.prepare_cached(
          "INSERT INTO sync_log(file_path,action,status,error_message,target_id) VALUES (?1,?2,?3,?4,'bench-target')");
      for (int i = 0; i < kLogRows; ++i) {
        const bool failed = i % 17 == 0;
        log->bind(1, "note" + std::to_string(i % kFiles) + ".md");
        log->bind(2, i % 100 == 0 ? "sync_round" : "upload");
        log->bind(3, failed ? "failed" : "success");
        if (failed) {
          log->bind(4, "HTTP 503 Service Unavailable");
        } else {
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
    for (int i = 0; i < runs; ++i) {
      status.push_back(timed_call(app, "get_sync_v3_status", status_args));
      audit.push_back(timed_call(app, "list_sync_v3_event_audit", audit_args));
    }
    std::printf("get_sync_v3_status (WebDAV target, %d files, %d log rows): median %.2f ms over %d runs\n", kFiles,
                kLogRows, median(status), runs);
    std::printf("list_sync_v3_event_audit (limit 30): median %.2f ms over %d runs\n", median(audit), runs);
    std::printf("load after: %s\n", load_average().c_str());
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
