/*
 * Tests the sync watcher from its small parts up to its thread. The first tests cover the event
 * filter, percent decoding, the event queue, the settle wait and the stored interval. The others
 * run watcher_thread against a scripted WebDAV peer: a test pushes change events into the queue,
 * the thread decides when a round is due, and its events are recorded with their times for the
 * test to check. Timings are shortened so that back-off and intervals pass in milliseconds. The
 * sync interval is process-wide, so tests that change it must leave it at 0.
 */
#include "sync/watcher.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/base64.h"
#include "core/log.h"
#include "support/webdav_peer.h"
#include "sync/engine/round_fixture.h"
#include "sync/ledger/change.h"
#include "sync/ledger/outbox.h"
#include "sync/local_operation.h"
#include "sync/webdav.h"

namespace quillora::sync::watcher::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fs_watch::EventKind;
namespace fs = std::filesystem;

// ---- tables ---------------------------------------------------------------

TEST(IsRelevantChange, KindsAndIgnoredPaths) {
  struct Case {
    EventKind kind;
    std::vector<fs::path> paths;
    bool relevant;
  };
  // One relevant path is enough, and an event without paths is never relevant. Files below .trash
  // are ignored at any depth, but the .trash folder itself is not. The .tmp ending is matched by
  // exact case, the vault id only as a whole file name. Backslashes separate folders as well, and
  // a name that is not valid UTF-8 still counts.
  const Case cases[] = {
      {EventKind::kModify, {"/n/a.md"}, true},
      {EventKind::kCreate, {"/n/a.md"}, true},
      {EventKind::kRemove, {"/n/a.md"}, true},
      {EventKind::kAny, {"/n"}, true},  // a notifier overflow
      {EventKind::kAccess, {"/n/a.md"}, false},
      {EventKind::kOther, {"/n/a.md"}, false},
      {EventKind::kModify, {}, false},
      {EventKind::kModify, {"/n/.trash/a.md"}, false},
      {EventKind::kModify, {"/n/sub/.trash/x/a.md"}, false},
      {EventKind::kModify, {"/n/.trash"}, true},
      {EventKind::kModify, {"/n/a.md.download.1.quillora-download"}, false},
      {EventKind::kModify, {"/n/a.tmp"}, false},
      {EventKind::kModify, {"/n/a.TMP"}, true},
      {EventKind::kModify, {"/n/.quillora-vault-id"}, false},
      {EventKind::kModify, {"/n/a.quillora-vault-id"}, true},  // the user's file
      {EventKind::kModify, {"/n/a.md.quillora-tmp"}, true},
      {EventKind::kModify, {"/n/a.md.quillora-bak"}, true},
      {EventKind::kModify, {"/n/.quillora-sync-backup/x/a.md"}, false},
      {EventKind::kModify, {"/n/deep/.quillora-sync-backup/a.md"}, false},
      {EventKind::kModify, {"/n/a.tmp", "/n/b.md"}, true},
      {EventKind::kModify, {"C:\\n\\.trash\\a.md"}, false},
      {EventKind::kModify, {std::string("/n/\xff.md")}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_relevant_change(fs_watch::Event{c.kind, c.paths}), c.relevant)
        << static_cast<int>(c.kind) << " " << (c.paths.empty() ? "" : c.paths.front().string());
  }
}

TEST(PercentDecodeLossy, SignedEscapesAndInvalidBytes) {
  // The two characters after a percent sign are read as a number that may carry a plus sign, so
  // %+4 gives the byte 4. If the decoded bytes are not valid UTF-8, the input comes back
  // unchanged, as with a%FFb. A percent sign that starts no valid escape stays as it is: in %%41
  // the first is kept and %41 becomes A.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"%+4", "\x04"}, {"%+41", "\x04" "1"}, {"a%FFb", "a%FFb"}, {"a%20b", "a b"}, {"%e7%ac%94", "笔"},
      {"%", "%"},      {"%4", "%4"},          {"%G1", "%G1"},     {"%%41", "%A"},   {"1+1", "1+1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(webdav::percent_decode_lossy(in), out) << in;
}

TEST(EventQueue, TimedPopDrainsBeforeReportingClosed) {
  EventQueue q;
  fs_watch::Event e;
  const auto t0 = Clock::now();
  EXPECT_EQ(q.pop_for(30ms, e), EventQueue::Pop::kTimeout);
  EXPECT_GE(Clock::now() - t0, 30ms);
  q.push({EventKind::kModify, {"/a"}});
  q.close();
  q.push({EventKind::kModify, {"/b"}});  // dropped
  // Closing does not discard what was queued before it: the event comes out first, and only the
  // empty queue reports that it is closed.
  ASSERT_EQ(q.pop_for(1s, e), EventQueue::Pop::kEvent);
  EXPECT_EQ(e.paths.front(), "/a");
  EXPECT_EQ(q.pop_for(1s, e), EventQueue::Pop::kClosed);
}

TEST(WaitForSettle, QuietEndsTheWaitTheCapBoundsItAndTheStopIsSeenBeforeEachWait) {
  EventQueue q;
  StopFlag stop;
  auto t0 = Clock::now();
  // With nothing in the queue the quiet time alone ends the wait, far below the cap of 1s.
  EXPECT_TRUE(wait_for_settle(q, stop, 40ms, 1s));
  EXPECT_GE(Clock::now() - t0, 40ms);

  // Relevant events keep it waiting until the cap; irrelevant ones do not.
  std::jthread writer([&](std::stop_token st) {
    // A write each 10ms never leaves the 150ms of quiet, so only the 400ms cap can end this wait.
    while (!st.stop_requested()) {
      q.push({EventKind::kModify, {"/n/a.md"}});
      std::this_thread::sleep_for(10ms);
    }
  });
  t0 = Clock::now();
  EXPECT_TRUE(wait_for_settle(q, stop, 150ms, 400ms));
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 1000ms);
  // The writer must be gone before the next part, which needs a queue without new relevant events.
  writer.request_stop();
  writer.join();

  q.push({EventKind::kModify, {"/n/.trash/a.md"}});
  t0 = Clock::now();
  EXPECT_TRUE(wait_for_settle(q, stop, 40ms, 1s));
  // Well below the 1s cap, so the quiet time ended this wait too.
  EXPECT_LT(Clock::now() - t0, 500ms);

  q.push({EventKind::kModify, {"/n/a.md"}});
  // The stop wins although a relevant event is waiting in the queue.
  stop.request();
  EXPECT_FALSE(wait_for_settle(q, stop, 40ms, 1s));
}

TEST(SyncInterval, StoredProcessWide) {
  EXPECT_EQ(load_sync_interval(), 0u);
  // The largest 64-bit value must come back unchanged. The interval goes back to 0 afterwards
  // because later tests in the same process read it.
  store_sync_interval(~0ull);
  EXPECT_EQ(load_sync_interval(), ~0ull);
  store_sync_interval(0);
}

// ---- the thread -----------------------------------------------------------

// The events the watcher emitted, with their times.
class Events {
 public:
  // The callback keeps a pointer to this object, so the watcher thread must end before the object
  // goes. The time is taken under the lock, which keeps the items in time order.
  EmitEvent sink() {
    return [this](std::string_view event, const Json& payload) {
      std::lock_guard lock(mutex_);
      items_.push_back({std::string(event), payload, Clock::now()});
      changed_.notify_all();
    };
  }
  std::size_t count(std::string_view event) {
    std::lock_guard lock(mutex_);
    return std::count_if(items_.begin(), items_.end(), [&](const Item& i) { return i.event == event; });
  }
  // Counts from the beginning, so events that arrived before the call are included and an event
  // cannot be missed between two waits.
  bool wait_for(std::string_view event, std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return std::count_if(items_.begin(), items_.end(), [&](const Item& i) { return i.event == event; }) >=
             static_cast<std::ptrdiff_t>(n);
    });
  }
  // As long as each started round also finished, the same index in the started and the finished
  // times belongs to the same round.
  std::vector<Clock::time_point> times(std::string_view event) {
    std::lock_guard lock(mutex_);
    std::vector<Clock::time_point> out;
    for (const Item& i : items_)
      if (i.event == event) out.push_back(i.at);
    return out;
  }
  std::vector<Json> payloads(std::string_view event) {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const Item& i : items_)
      if (i.event == event) out.push_back(i.payload);
    return out;
  }

 private:
  struct Item {
    std::string event;
    Json payload;
    Clock::time_point at;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Item> items_;
};

// How the peer answers all requests; a test can switch it while the watcher runs.
enum class PeerMode { kServe, kUnavailable, kUnauthorized, kStall };

// Runs the watcher thread without a notifier: change() puts events into the queue by hand, so a
// test controls when they arrive.
class WatcherThread : public engine::test::RoundFixture {
 protected:
  WatcherThread() {
    timings_.receive = 10ms;
    timings_.quiet = 40ms;
    timings_.settle_cap = 150ms;
    // The length of one second for the watcher. With 25ms, an interval of 4 comes due after 100ms.
    timings_.second = 25ms;
    // Counts each request before the mode is looked at, so hits_ also shows requests that were
    // refused. An empty answer lets the peer serve the request itself. Both members are atomic
    // because the test uses them while requests are being answered.
    peer_.set_interceptor([this](const std::string&, const std::string&) -> std::optional<testing::ScriptedResponse> {
      hits_.fetch_add(1);
      switch (mode_.load()) {
        case PeerMode::kServe:
          return std::nullopt;
        case PeerMode::kUnavailable:
          return testing::ScriptedResponse{.status = 503};
        case PeerMode::kUnauthorized:
          return testing::ScriptedResponse{.status = 401};
        // A delay longer than the tests wait, which keeps a round under way until it is stopped.
        case PeerMode::kStall:
          return testing::ScriptedResponse{.status = 503, .delay = 10s};
      }
      return std::nullopt;
    });
  }
  // The thread must end first, since it uses the members destroyed after this body. The interval
  // goes back to 0 for the next test, and the sink is taken out of the logger before the stream it
  // writes to is gone.
  ~WatcherThread() override {
    stop();
    store_sync_interval(0);
    if (sink_) {
      log::remove_sink(sink_);
      log::set_level(spdlog::level::off);
    }
  }

  WatchRemote dav() const { return WebDavRemote{peer_.base_url() + "/", peer_.user(), peer_.password()}; }
  void capture_log() {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    log::add_sink(sink_);
    log::set_level(spdlog::level::info);
  }
  // Meant to be called after stop(): the stream is read without the sink's lock.
  std::string log_text() {
    sink_->flush();
    return log_.str();
  }

  // The timings are copied into the context, so a test has to change them before this call. The
  // queue and the stop flag are shared and stay usable afterwards.
  void start(WatchRemote remote) {
    WatcherContext c;
    c.queue = queue_;
    c.remote = std::move(remote);
    c.notes_folder = root();
    c.ctx = ctx();
    c.emit = events_.sink();
    c.stop = stop_;
    c.timings = timings_;
    thread_ = std::thread(watcher_thread, std::move(c));
  }
  // Requests the stop and gives the time until the thread ended.
  Clock::duration stop() {
    // Without a running thread this does nothing, so the destructor may call it after a test has
    // already stopped the watcher.
    if (!thread_.joinable()) return {};
    const auto t0 = Clock::now();
    stop_->request();
    thread_.join();
    return Clock::now() - t0;
  }
  // Only announces a change; the file itself is not touched.
  void change(const std::string& rel) { queue_->push({EventKind::kModify, {root() / rel}}); }
  // Waits for the n-th finished event; false when it never came.
  bool finished(std::size_t n) { return events_.wait_for(kSyncFinished, n); }
  // Sleeps for the whole time and then wants exactly n events, so it also fails when fewer have
  // come.
  bool no_more(std::string_view event, std::size_t n, std::chrono::milliseconds quiet) {
    std::this_thread::sleep_for(quiet);
    return events_.count(event) == n;
  }

  WatcherTimings timings_;
  std::atomic<PeerMode> mode_{PeerMode::kServe};
  std::atomic<int> hits_{0};
  testing::WebdavPeer peer_;
  std::shared_ptr<EventQueue> queue_ = std::make_shared<EventQueue>();
  std::shared_ptr<StopFlag> stop_ = std::make_shared<StopFlag>();
  Events events_;
  std::thread thread_;
  std::ostringstream log_;
  spdlog::sink_ptr sink_;
};

TEST_F(WatcherThread, StartUpRoundThenOneRoundPerSettledBurst) {
  capture_log();
  write("a.md", "# A\n");
  const auto t0 = Clock::now();
  start(dav());
  ASSERT_TRUE(finished(1));
  // No change was pushed, so the thread started this round by itself.
  EXPECT_LT(events_.times(kSyncStarted).front() - t0, 2s);
  const Json first = events_.payloads(kSyncFinished).front();
  // Compares the whole text, which also fixes the names and the order of the keys that listeners
  // receive.
  EXPECT_EQ(first.dump(), R"({"uploaded":1,"downloaded":0,"conflicts":0,"skipped":0,"deleted_remote":0,"errors":[]})");
  EXPECT_TRUE(no_more(kSyncStarted, 1, 200ms)) << "a successful start-up round waits for a change";

  // The gaps of about 10ms are shorter than the 40ms of quiet, so the three changes settle
  // together and give one round.
  for (int i = 0; i < 3; ++i) {
    change("a.md");
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(finished(2));
  EXPECT_TRUE(no_more(kSyncStarted, 2, 250ms));

  // One event lies in the trash and the other is a mere access, so neither may start a round.
  queue_->push({EventKind::kModify, {root() / ".trash" / "a.md"}});
  queue_->push({EventKind::kAccess, {root() / "a.md"}});
  EXPECT_TRUE(no_more(kSyncStarted, 2, 250ms));
  stop();
  const std::string log = log_text();
  EXPECT_NE(log.find("quillora_lib::sync::watcher"), std::string::npos) << log;
  EXPECT_NE(log.find("检测到本地文件变更，等待写入稳定: [\"" + (root() / "a.md").string() + "\"]"), std::string::npos)
      << log;
  // The arrow up carries the one note uploaded by the start-up round.
  EXPECT_NE(log.find("同步完成: ↑1 ↓0 ⚡0 ✓0"), std::string::npos) << log;
}

TEST_F(WatcherThread, ContinuousWritesSettleAtTheCap) {
  // The writes below come each 10ms, so 100ms of quiet never occurs and the 300ms cap has to end
  // the wait.
  timings_.quiet = 100ms;
  timings_.settle_cap = 300ms;
  start(dav());
  ASSERT_TRUE(finished(1));
  const auto burst_start = Clock::now();
  std::jthread writer([&](std::stop_token st) {
    // The time limit lets the writer end by itself, which the plain join further down relies on.
    while (!st.stop_requested() && Clock::now() - burst_start < 1500ms) {
      change("a.md");
      std::this_thread::sleep_for(10ms);
    }
  });
  ASSERT_TRUE(events_.wait_for(kSyncStarted, 2, 5s));
  const auto first_round = events_.times(kSyncStarted)[1] - burst_start;
  EXPECT_GE(first_round, timings_.quiet);
  EXPECT_LT(first_round, 1000ms) << "the cap ends the wait while the writes go on";
  writer.join();
  EXPECT_TRUE(events_.wait_for(kSyncStarted, 3, 5s)) << "the writes during a round lead to another one";
}

TEST_F(WatcherThread, IntervalSetAndClearedWhileRunning) {
  start(dav());
  ASSERT_TRUE(finished(1));
  // Ten short seconds pass before an interval of four is set. The interval is then already over,
  // so the next round must start almost at once instead of waiting the full time from now.
  std::this_thread::sleep_for(10 * timings_.second);
  const auto set_at = Clock::now();
  store_sync_interval(4);
  ASSERT_TRUE(events_.wait_for(kSyncStarted, 2, 2s));
  EXPECT_LT(events_.times(kSyncStarted)[1] - set_at, 200ms) << "the last round ended long ago";
  ASSERT_TRUE(events_.wait_for(kSyncFinished, 4, 5s));
  const auto finished_times = events_.times(kSyncFinished);
  const auto started_times = events_.times(kSyncStarted);
  // The interval runs from the end of one round to the start of the next: round four starts at
  // least 100ms after round three ended, less 5ms of tolerance.
  EXPECT_GE(started_times[3] - finished_times[2], 4 * timings_.second - 5ms);
  store_sync_interval(0);
  // Clearing the interval does not cut off a round that has begun, so the count is taken only
  // after it had time to end.
  std::this_thread::sleep_for(200ms);  // a round under way ends
  const std::size_t n = events_.count(kSyncStarted);
  EXPECT_TRUE(no_more(kSyncStarted, n, 400ms));
}

TEST_F(WatcherThread, TransientFailuresBackOffAndASuccessStartsTheSeriesAgain) {
  // Long enough to tell the steps apart: the first wait of 2 takes 100ms and the longest of 60
  // takes 3s.
  timings_.second = 50ms;
  mode_ = PeerMode::kUnavailable;
  start(dav());
  ASSERT_TRUE(events_.wait_for(kSyncFinished, 8, 30s));
  // The eighth failure is followed by a wait of 3s, which leaves time to switch the peer before
  // the ninth round.
  mode_ = PeerMode::kServe;
  ASSERT_TRUE(events_.wait_for(kSyncFinished, 9, 10s));
  const auto ninth = events_.payloads(kSyncFinished)[8];
  EXPECT_TRUE(ninth.at("errors").empty()) << ninth.dump();
  // The peer must fail again before the change is announced, so that round ten fails and round
  // eleven is its first retry.
  mode_ = PeerMode::kUnavailable;
  change("a.md");
  ASSERT_TRUE(events_.wait_for(kSyncFinished, 11, 10s));
  stop();

  const auto started = events_.times(kSyncStarted);
  const auto ended = events_.times(kSyncFinished);
  const auto first_error = events_.payloads(kSyncFinished).front().at("errors");
  ASSERT_FALSE(first_error.empty());
  EXPECT_NE(first_error.front().get<std::string>().find("HTTP 503"), std::string::npos) << first_error.dump();
  // Pairs the index of a finished round with the seconds until the next start. The wait doubles
  // from 2 to 32, and the next step of 64 is held at 60. Index 8 is left out because that round
  // succeeded and the one after it came from a change. Index 9 shows the series at 2 again.
  const std::pair<std::size_t, int> gaps[] = {{0, 2}, {1, 4}, {2, 8}, {3, 16}, {4, 32}, {5, 60}, {6, 60}, {7, 60}, {9, 2}};
  for (const auto& [after, seconds] : gaps) {
    const auto gap = started[after + 1] - ended[after];
    EXPECT_GE(gap, seconds * timings_.second - 2ms) << "after round " << after + 1;
    // The upper bound leaves room for one receive wait and 150ms of slack.
    EXPECT_LT(gap, seconds * timings_.second + timings_.receive + 150ms) << "after round " << after + 1;
  }
}

TEST_F(WatcherThread, AnAuthenticationErrorBlocksEveryLaterRound) {
  capture_log();
  mode_ = PeerMode::kUnauthorized;
  start(dav());
  ASSERT_TRUE(finished(1));
  const auto error = events_.payloads(kSyncFinished).front().at("errors").front().get<std::string>();
  EXPECT_NE(error.find("HTTP 401"), std::string::npos) << error;
  // The peer would now answer, an interval is set and a change is queued, yet none of them may
  // start another round after the refusal.
  mode_ = PeerMode::kServe;
  store_sync_interval(1);
  change("a.md");
  EXPECT_TRUE(no_more(kSyncStarted, 1, 400ms));
  stop();
  const std::string log = log_text();
  // The same error text is expected in two different log messages.
  EXPECT_NE(log.find("同步失败: " + error), std::string::npos) << log;
  EXPECT_NE(log.find("同步错误: " + error), std::string::npos) << log;
  EXPECT_NE(log.find("检测到本地文件变更，等待写入稳定: "), std::string::npos) << "changes are still logged";
}

// The watcher decides by the store's answer: a note whose name reads like a
// refusal, a missing file or a server error changes nothing; the answers
// themselves decide. A failure that ends the round names the file.
TEST_F(WatcherThread, RoundsAreDecidedByTheStoresAnswerNotByTheNames) {
  struct Case {
    std::string name;
    int status;  // the answer to the upload of the note's content
    bool ends_round;
    bool refused;
    bool retry;
  };
  // The names speak of other errors than the status that is sent. A 409 concerns only its own file
  // and the round goes on. The 500 and 503 end the round and ask for a retry, 401 ends it as
  // refused, and 507 ends it with neither mark.
  const Case cases[] = {
      {"HTTP 401 Unauthorized invalid_token.md", 409, false, false, false},
      {"Error 404) not found 不存在.md", 500, true, false, true},
      {"HTTP 401 校验失败.md", 503, true, false, true},
      {"plain.md", 401, true, true, false},
      {"full.md", 507, true, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path notes = dir_ / ("case" + std::to_string(n++));
    fs::create_directories(notes);
    trusted_root_ = notes;
    const std::string content = "# " + c.name + "\n";
    std::ofstream(notes / c.name) << content;
    std::ofstream(notes / "other.md") << "# other\n";
    // Objects are named by the hash of their content, so the test can tell beforehand where the
    // note would be stored.
    const std::string object = std::string(ledger::kObjectsDir) + "/" + ledger::content_hash_hex(content);
    testing::WebdavPeer peer;
    peer.set_interceptor([&](const std::string& method, const std::string& path) -> std::optional<testing::ScriptedResponse> {
      // Only the upload of this note's content gets the scripted status; other requests, such as
      // those for other.md, are served normally.
      if (method == "PUT" && path.find(ledger::content_hash_hex(content)) != std::string::npos)
        return testing::ScriptedResponse{.status = c.status};
      return std::nullopt;
    });
    std::vector<Json> finished;
    const EmitEvent emit = [&](std::string_view event, const Json& payload) {
      if (event == kSyncFinished) finished.push_back(payload);
    };
    // Called directly, without the thread, because the outcome carries the marks from which the
    // watcher decides what to do next.
    const auto outcome =
        run_watched_round(WebDavRemote{peer.base_url() + "/", peer.user(), peer.password()}, ctx(), emit, notes);
    // An error is returned even when the round went on, since one file failed.
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().refused, c.refused) << outcome.error().text;
    EXPECT_EQ(outcome.error().retry, c.retry) << outcome.error().text;
    EXPECT_NE(outcome.error().text.find(c.name), std::string::npos) << outcome.error().text;
    ASSERT_EQ(finished.size(), 1u);
    const auto& errors = finished[0].at("errors");
    ASSERT_EQ(errors.size(), 1u) << finished[0].dump();
    // The 409 case: the other note is uploaded, and nothing is stored for the refused one.
    if (!c.ends_round) {
      EXPECT_EQ(finished[0].at("uploaded"), 1) << "the other note still goes up: " << finished[0].dump();
      EXPECT_TRUE(peer.file(object) == std::nullopt);
    }
  }
}

TEST_F(WatcherThread, StopWhileIdleEndsWithinAReceiveWait) {
  // The thread may sit in a receive of up to 500ms before it looks at the stop, so 800ms leaves it
  // one such wait and some slack.
  timings_.receive = 500ms;
  start(dav());
  ASSERT_TRUE(finished(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_LT(stop(), 800ms);
}

TEST_F(WatcherThread, StopDuringARoundAbandonsItWithoutAFinishedEvent) {
  capture_log();
  mode_ = PeerMode::kStall;
  start(dav());
  // The first request shows that the round is under way; a stop before it would test something
  // else.
  const auto deadline = Clock::now() + 5s;
  while (hits_.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_GT(hits_.load(), 0);
  // Far below the 10s the peer holds its answer, so the round was abandoned and not waited for.
  EXPECT_LT(stop(), 400ms);
  EXPECT_EQ(events_.count(kSyncStarted), 1u);
  EXPECT_EQ(events_.count(kSyncFinished), 0u);
  EXPECT_EQ(log_text().find(kLogTarget), std::string::npos) << "an abandoned round logs nothing";
  // The permit went back with the round.
  EXPECT_TRUE(local_operation::try_acquire_round_permit().has_value());
}

TEST_F(WatcherThread, StopWhileSettlingStillStartsTheRoundThenAbandonsIt) {
  timings_.quiet = 200ms;
  start(dav());
  ASSERT_TRUE(finished(1));
  change("a.md");
  // Long enough for the change to be received and short of the 200ms of quiet, so the stop falls
  // into the settle wait.
  std::this_thread::sleep_for(60ms);
  stop_->request();
  thread_.join();
  // The second round is still announced, but only the start-up round has a finished event.
  EXPECT_EQ(events_.count(kSyncStarted), 2u);
  EXPECT_EQ(events_.count(kSyncFinished), 1u);
}

TEST_F(WatcherThread, EmptyWebDavAddressAnnouncesRoundsButRunsNone) {
  capture_log();
  start(WebDavRemote{"", "u", "p"});
  ASSERT_TRUE(events_.wait_for(kSyncStarted, 1, 2s));
  // The missing address leads to no back-off, so no further round is announced by itself.
  EXPECT_TRUE(no_more(kSyncStarted, 1, 200ms)) << "never retried";
  // The interval still announces rounds: the start-up one and two more make three, while the peer
  // receives no request.
  store_sync_interval(2);
  ASSERT_TRUE(events_.wait_for(kSyncStarted, 3, 2s));
  stop();
  EXPECT_EQ(events_.count(kSyncFinished), 0u);
  EXPECT_EQ(hits_.load(), 0);
  EXPECT_EQ(log_text().find(kLogTarget), std::string::npos) << log_text();
}

TEST_F(WatcherThread, AFailingEmitChangesNothing) {
  write("a.md", "# A\n");
  // Built by hand because start() installs the recording callback, and this test needs one that
  // throws.
  WatcherContext c;
  c.queue = queue_;
  c.remote = dav();
  c.notes_folder = root();
  c.ctx = ctx();
  c.emit = [](std::string_view, const Json&) { throw std::runtime_error("no page"); };
  c.stop = stop_;
  c.timings = timings_;
  thread_ = std::thread(watcher_thread, std::move(c));
  const auto deadline = Clock::now() + 10s;
  // No events are recorded here, so the test watches the sync log table for the end of the round.
  while (int_of("SELECT COUNT(*) FROM sync_log WHERE action='sync_round'") < 1 && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(text_of("SELECT status FROM sync_log WHERE action='sync_round'"), "success");
  const int after_first = hits_.load();
  EXPECT_GT(after_first, 0);
  // A first retry would be due after two short seconds, 50ms, so a round counted as failed would
  // have sent requests by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(hits_.load(), after_first) << "the round counted as a success: no retry";
  stop();
}

TEST_F(WatcherThread, CredentialsInTheAddressNeverReachLogsOrTables) {
  capture_log();
  const std::string password = "s3cret-pw";
  // Puts the user and the password between the scheme and the host. The separate fields stay empty
  // below, so the address is the only source of the credentials.
  const std::string address = "http://someone:" + password + "@" + peer_.base_url().substr(std::string("http://").size());
  start(WebDavRemote{address, "", ""});
  ASSERT_TRUE(finished(1));
  stop();
  const auto errors = events_.payloads(kSyncFinished).front().at("errors");
  ASSERT_FALSE(errors.empty()) << "the peer refuses these credentials";
  // Basic authentication sends the user and password joined by a colon in Base64, so that form
  // must not appear either.
  const std::string basic = base64::encode("someone:" + password);
  std::string tables;
  // Without coalesce, a null message would make the joined text null and group_concat would skip
  // the whole row, hiding its other columns from the search.
  for (const char* sql : {"SELECT group_concat(coalesce(error_message,'')||file_path||backend, '|') FROM sync_log",
                          "SELECT group_concat(coalesce(last_error,'')||remote_identity, '|') FROM sync_targets"})
    tables += text_of(sql);
  const std::string log = log_text();
  for (const std::string& secret : {password, basic}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_EQ(tables.find(secret), std::string::npos) << tables;
    EXPECT_EQ(errors.dump().find(secret), std::string::npos) << errors.dump();
  }
  // Shows that the failure was logged, so the searches above had a text in which the password
  // could have appeared.
  EXPECT_NE(log.find("同步失败: "), std::string::npos) << log;
}

}  // namespace
}  // namespace quillora::sync::watcher::test
