/*
 * Checks the path of a command from the page to its reply. The gate decides first, by name, window
 * label and lock state; then the name is looked up in the command table, and the handler runs off
 * the calling thread, with its value or error text going to the reply callback. Sync commands run
 * one after another, Async commands side by side, and AI calls share a network lane of limited
 * size. The later tests stop work by cancel key or by destroying the AppState or pool, which must
 * leave each invocation answered. Tests that need other commands replace the table before they
 * dispatch.
 */
#include "shell/dispatch.h"
#include "shell/command_table.h"

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "core/error.h"
#include "core/log.h"
#include "bridge/command_args.h"
#include "shell/command_gate.h"
#include "bridge/command_threads.h"
#include "commands/ai/assistant_commands.h"
#include "support/ai_peer.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

namespace quillora::shell {

using bridge::AppState;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;
using bridge::CommandTable;
using bridge::Invocation;
using bridge::Reply;
using bridge::optional_arg;
using bridge::required_arg;
using bridge::run_in_background;
using bridge::WorkerPool;
namespace {

using testing::error_of;
using testing::invoke;
using testing::value_of;

// Names starting with app_lock_ are refused unless the label is exactly main, whether or not such
// a command exists. While locked, app_lock_status, app_lock_now and app_lock_auth still pass from
// main, but app_lock_options does not. hide_to_tray passes even when locked and from another
// window. Names are compared by case, so Hide_to_tray is refused like other commands under lock.
// An unknown name passes when unlocked, since the table lookup reports it later.
TEST(CommandGate, Decisions) {
  struct Case {
    std::string_view name, label;
    bool locked;
    GateDecision expected;
  };
  const Case cases[] = {
      {"write_note", "main", false, GateDecision::Pass},
      {"write_note", "main", true, GateDecision::Refuse},
      {"no_such_command", "main", true, GateDecision::Refuse},
      {"no_such_command", "main", false, GateDecision::Pass},
      {"app_lock_status", "pdf-renderer", false, GateDecision::Refuse},
      {"app_lock_status", "Main", false, GateDecision::Refuse},
      {"app_lock_status", "main", true, GateDecision::Pass},
      {"app_lock_now", "main", true, GateDecision::Pass},
      {"app_lock_auth", "main", true, GateDecision::Pass},
      {"app_lock_options", "main", true, GateDecision::Refuse},
      {"app_lock_options", "main", false, GateDecision::Pass},
      {"app_lock_bogus", "main", false, GateDecision::Pass},
      {"app_lock_bogus", "other", false, GateDecision::Refuse},
      {"hide_to_tray", "other", true, GateDecision::Pass},
      {"Hide_to_tray", "main", true, GateDecision::Refuse},
      {"app_lock", "other", false, GateDecision::Pass},  // shorter than the prefix
      {"app_lock_", "other", false, GateDecision::Refuse},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gate_decision(c.name, c.label, c.locked), c.expected)
        << c.name << " from " << c.label << (c.locked ? " locked" : " unlocked");
}

struct DispatchTest : ::testing::Test {
  // Declared before app, so the folder is removed only after the state that uses it has been
  // destroyed.
  testing::TempDir dir;
  AppState app{dir.path(), dir / "quillora.db"};
  testing::GateFlag gate;
  // Guards log, which handlers write on their own thread and the test reads on its own.
  std::mutex log_mutex;
  std::vector<int> log;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  // Taken while the fixture is constructed, which happens on the thread that later dispatches, so
  // a handler can tell whether it was run there.
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> ran_on_caller{false};

  void SetUp() override {
    // A state without a registered lock flag counts as locked, so without this step the commands
    // below would be refused.
    gate.install(app);
    std::vector<CommandEntry> entries;
    entries.push_back({"test_sync_append", CommandMode::Sync, [this](CommandContext& ctx, const Json& args) {
                         if (std::this_thread::get_id() == caller) ran_on_caller = true;
                         int n = required_arg<int>(ctx, args, "n");
                         // The old value is non-zero only if another handler is still between this
                         // line and the fetch_sub, so two runs at once are noticed.
                         if (running.fetch_add(1) != 0) overlapped = true;
                         // Sleeps 0, 1 or 2 ms depending on n, so runs that were not kept in line
                         // would overlap or finish out of order.
                         std::this_thread::sleep_for(std::chrono::milliseconds(n % 3));
                         {
                           std::lock_guard lock(log_mutex);
                           log.push_back(n);
                         }
                         running.fetch_sub(1);
                         return Json(n);
                       }});
    entries.push_back({"test_throws", CommandMode::Sync, [](CommandContext&, const Json& args) -> Json {
                         // An int is not a std::exception, so this reaches the handling for thrown
                         // values that have no text.
                         if (args.value("kind", "") == "other") throw 42;
                         if (args.contains("raw")) throw Error(args["raw"].get<std::string>());
                         throw Error("出错了");
                       }});
    entries.push_back({"test_async_throws", CommandMode::Async,
                       [](CommandContext&, const Json&) -> Json { throw std::logic_error("boom"); }});
    // Decodes filePath, then count, then tags, and the first failure ends the run. A payload with
    // a bad count and no tags is therefore reported for count.
    entries.push_back({"test_decode", CommandMode::Async, [](CommandContext& ctx, const Json& args) {
                         auto path = required_arg<std::string>(ctx, args, "filePath");
                         auto count = optional_arg<std::uint8_t>(ctx, args, "count");
                         auto tags = required_arg<std::vector<std::string>>(ctx, args, "tags");
                         return Json{{"path", path}, {"count", count ? Json(*count) : Json()}, {"tags", tags}};
                       }});
    entries.push_back({"write_note", CommandMode::Async, [](CommandContext&, const Json&) { return Json("written"); }});
    app.commands = std::make_shared<const CommandTable>(std::move(entries));
  }
};

TEST_F(DispatchTest, UnknownNamesAnswerNotFoundWithTheNameAsSent) {
  // The name is not trimmed or changed in case, neither for the lookup nor in the answer: "
  // write_note" keeps its space in the message.
  for (const std::string& name : std::vector<std::string>{"Write_note", " write_note", "write_note ", "abc", std::string(33, 'a'),
                           std::string(35, 'a')})
    EXPECT_EQ(error_of(invoke(app, name)), "Command " + name + " not found");
  EXPECT_EQ(value_of(invoke(app, "write_note")), "written");
}

TEST_F(DispatchTest, LockedGateRefusesBeforeLookup) {
  gate.locked = true;
  EXPECT_EQ(error_of(invoke(app, "write_note")), kLockedRefusal);
  // An unknown name gets the same refusal as a known one, so a locked program does not reveal
  // which commands exist.
  EXPECT_EQ(error_of(invoke(app, "nothing_here")), kLockedRefusal);
  gate.locked = false;
  EXPECT_EQ(error_of(invoke(app, "nothing_here")), "Command nothing_here not found");
  // No AppLock registered at all counts as locked.
  app.app_locked_flag.store(nullptr);
  EXPECT_EQ(error_of(invoke(app, "write_note")), kLockedRefusal);
}

TEST_F(DispatchTest, ThrowingHandlersAnswerWithTheirText) {
  EXPECT_EQ(error_of(invoke(app, "test_throws")), "出错了");
  EXPECT_EQ(error_of(invoke(app, "test_async_throws")), "boom");
  // A thrown int has no words of its own, so only the kind of reply is checked, not its text.
  EXPECT_FALSE(error_of(invoke(app, "test_throws", {{"kind", "other"}})).starts_with("<ok"));
}

// The system's and the engine's words stay in the log; the page gets the
// program's text for the case.
TEST_F(DispatchTest, RawSystemTextsReachTheLogNotThePage) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  log::add_sink(sink);
  log::set_level(spdlog::level::info);
  const std::string missing = error_of(invoke(app, "test_throws", {{"raw", "No such file or directory (os error 2)"}}));
  const std::string refused = error_of(invoke(app, "test_async_throws"));
  const std::string unknown = error_of(
      invoke(app, "test_throws", {{"raw", "数据库操作失败: FOREIGN KEY constraint failed [database]"}}));
  // The sink writes to out by reference, so it has to be removed before out is destroyed at the
  // end of the test.
  log::remove_sink(sink);
  log::set_level(spdlog::level::off);
  // A bare system message is replaced as a whole, and the handler's own "boom" passes unchanged.
  // In the mixed message only the engine's part is replaced, while the text before it and the
  // [database] tag stay.
  EXPECT_EQ(missing, "文件或目录不存在");
  EXPECT_EQ(refused, "boom");
  EXPECT_EQ(unknown, "数据库操作失败: 记录不存在 [database]");
  EXPECT_NE(out.str().find("test_throws failed: No such file or directory (os error 2)"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("FOREIGN KEY constraint failed"), std::string::npos) << out.str();
}

TEST_F(DispatchTest, SyncCommandsRunInOrderOneAtATimeOffTheCallingThread) {
  constexpr int kCount = 40;
  std::atomic<int> answers{0};
  std::promise<void> all;
  for (int i = 0; i < kCount; ++i)
    dispatch_command(app, Invocation{"test_sync_append", {{"n", i}}, "main", true}, [&](Reply) {
      // fetch_add gives the value before the addition, so only the fortieth answer fulfils the
      // promise. Setting it twice would throw.
      if (answers.fetch_add(1) + 1 == kCount) all.set_value();
    });
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // All invocations are posted from this one thread, so the expected order is simply 0 to 39.
  std::vector<int> expected(kCount);
  for (int i = 0; i < kCount; ++i) expected[i] = i;
  std::lock_guard lock(log_mutex);
  EXPECT_EQ(log, expected);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(ran_on_caller);
  EXPECT_EQ(answers.load(), kCount);
}

TEST_F(DispatchTest, AsyncCommandsRunConcurrently) {
  // Two async invocations that each wait for the other: only a pool that runs
  // them at the same time lets both finish.
  std::barrier meet(2);
  std::vector<CommandEntry> entries;
  entries.push_back({"test_meet", CommandMode::Async, [&](CommandContext&, const Json&) {
                       meet.arrive_and_wait();
                       return Json(true);
                     }});
  app.commands = std::make_shared<const CommandTable>(std::move(entries));
  // invoke waits for its reply, so one of the two calls needs a thread of its own. Made in turn
  // from this thread, the first would wait at the barrier for good.
  auto first = std::async(std::launch::async, [&] { return invoke(app, "test_meet"); });
  EXPECT_EQ(value_of(invoke(app, "test_meet")), true);
  EXPECT_EQ(value_of(first.get()), true);
}

TEST_F(DispatchTest, StalledAiCallsTakeOnlyTheNetworkLane) {
  testing::AiPeer peer;
  auto entries = commands::ai_commands::ai_assistant_commands();
  entries.push_back({"write_note", CommandMode::Async, [](CommandContext&, const Json&) { return Json("written"); }});
  app.commands = std::make_shared<const CommandTable>(std::move(entries));
  const Json chat{{"messages", Json::parse(R"([{"role":"user","content":"你好"}])")},
                  {"apiKey", "sk-1"},
                  {"baseUrl", peer.base_url()}};

  // More stalled calls than the worker pool has threads.
  peer.pause();
  // The paused peer holds kMaxNetworkWorkers of these calls, and the rest must be refused instead
  // of queued. Six more than kMaxWorkers means that the stalled calls would use up the whole pool
  // if they ran there.
  constexpr std::size_t kCalls = WorkerPool::kMaxWorkers + 6;
  std::mutex m;
  std::condition_variable cv;
  std::vector<Reply> replies;
  for (std::size_t i = 0; i < kCalls; ++i)
    dispatch_command(app, Invocation{"ai_chat", chat, "main", true}, [&](Reply r) {
      std::lock_guard lock(m);
      replies.push_back(std::move(r));
      cv.notify_all();
    });
  // Once the peer holds a full lane, no held call can finish before resume, so the number of
  // refusals below is settled.
  ASSERT_TRUE(peer.wait_held(bridge::kMaxNetworkWorkers));
  {
    // The block releases the mutex before the peer resumes, because the reply callbacks need it to
    // store their results.
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return replies.size() == kCalls - bridge::kMaxNetworkWorkers; }));
    for (const auto& r : replies) EXPECT_EQ(error_of(r), bridge::kNetworkBusy);
  }
  // Saves still find a thread while the lane is full.
  EXPECT_EQ(value_of(invoke(app, "write_note")), "written");
  EXPECT_EQ(error_of(invoke(app, "ai_chat", chat)), bridge::kNetworkBusy);

  peer.resume();
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return replies.size() == kCalls; }));
  // Held calls cannot answer until the peer resumes, so the refusals fill the front of replies and
  // the real answers come after them.
  for (std::size_t i = kCalls - bridge::kMaxNetworkWorkers; i < kCalls; ++i) EXPECT_EQ(value_of(replies[i]), "OK");
}

// Waits until its token is stopped; answers how long that took.
Json wait_for_stop(CommandContext& ctx, const Json& args) {
  // With a key the run can be reached by cancel_command; without one, the tests here stop it by
  // shutdown.
  if (args.contains("key")) set_cancel_key(ctx, args["key"].get<std::string>());
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is constantly false and nothing notifies cv, so the wait ends by a stop request
  // or after 20 seconds. wait_for returns the predicate's value, false in both cases, so the token
  // has to be asked which of them happened.
  const bool stopped = cv.wait_for(lock, ctx.stop, std::chrono::seconds(20), [] { return false; }) || ctx.stop.stop_requested();
  return Json(stopped ? "stopped" : "timed out");
}

TEST(DispatchStops, ShutdownStopsRunningAndQueuedCommands) {
  testing::TempDir dir;
  // Declared outside the block, because the replies are read after the AppState has been
  // destroyed.
  std::vector<std::future<Reply>> replies;
  std::chrono::steady_clock::time_point shutdown;
  {
    AppState app{dir.path(), dir / "quillora.db"};
    testing::GateFlag gate;
    gate.install(app);
    std::vector<CommandEntry> entries;
    entries.push_back({"test_wait_async", CommandMode::Async, wait_for_stop});
    entries.push_back({"test_wait_sync", CommandMode::Sync, wait_for_stop});
    app.commands = std::make_shared<const CommandTable>(std::move(entries));
    // Sync commands run one at a time, so the second test_wait_sync is still queued when shutdown
    // begins. It too must answer "stopped", which means it is run with a token already stopped and
    // not dropped.
    for (const char* name : {"test_wait_async", "test_wait_async", "test_wait_sync", "test_wait_sync"}) {
      // A promise cannot be copied, so the callback shares ownership of it and keeps it alive
      // after this turn of the loop.
      auto done = std::make_shared<std::promise<Reply>>();
      replies.push_back(done->get_future());
      dispatch_command(app, Invocation{name, Json::object(), "main", true}, [done](Reply r) { done->set_value(std::move(r)); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    shutdown = std::chrono::steady_clock::now();
  }
  // Two seconds is far below the handler's own limit of 20, so the test passes only if the stop
  // request reaches the waiting runs.
  EXPECT_LT(std::chrono::steady_clock::now() - shutdown, std::chrono::seconds(2));
  for (auto& r : replies) EXPECT_EQ(value_of(r.get()), "stopped");
}

// A command that hands work on once shutdown has begun: its background job
// and its sync invocation either still run (with a stopped token) or are
// refused; nothing crashes and every invocation is answered once.
TEST(DispatchStops, WorkPostedDuringShutdownIsDrainedOrRefused) {
  testing::TempDir dir;
  auto late_reply = std::make_shared<std::promise<Reply>>();
  std::future<Reply> posting_reply;
  // Both values outlive the block, since the background job may write them while the AppState is
  // being destroyed.
  std::atomic<int> background_runs{0};
  std::atomic<bool> background_saw_stop{false};
  {
    AppState app{dir.path(), dir / "quillora.db"};
    testing::GateFlag gate;
    gate.install(app);
    std::vector<CommandEntry> entries;
    entries.push_back({"test_sync_noop", CommandMode::Sync, [](CommandContext&, const Json&) { return Json("ran"); }});
    entries.push_back({"test_post_late", CommandMode::Async, [&](CommandContext& ctx, const Json& args) {
                         // Waiting for the stop first places both hand-overs below after the start
                         // of shutdown.
                         if (wait_for_stop(ctx, args) != "stopped") return Json("never stopped");
                         run_in_background(ctx.app, [&](std::stop_token token) {
                           background_saw_stop = token.stop_requested();
                           ++background_runs;
                         });
                         dispatch_command(ctx.app, Invocation{"test_sync_noop", Json::object(), "main", true},
                                          [late_reply](Reply r) { late_reply->set_value(std::move(r)); });
                         return Json("posted");
                       }});
    app.commands = std::make_shared<const CommandTable>(std::move(entries));
    auto done = std::make_shared<std::promise<Reply>>();
    posting_reply = done->get_future();
    dispatch_command(app, Invocation{"test_post_late", Json::object(), "main", true},
                     [done](Reply r) { done->set_value(std::move(r)); });
    // Gives the command time to start waiting before the end of the block begins the shutdown.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(value_of(posting_reply.get()), "posted");
  auto late = late_reply->get_future();
  // The wait is zero because the late invocation must already be answered when the AppState's
  // destructor has returned.
  ASSERT_EQ(late.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const Reply r = late.get();
  if (std::holds_alternative<Json>(r)) {
    EXPECT_EQ(std::get<Json>(r), "ran");
  } else {
    EXPECT_EQ(std::get<std::string>(r), kShuttingDownRefusal);
  }
  // The job may run once or be refused, so 0 and 1 are both accepted. If it did run, its token
  // must have been stopped already.
  EXPECT_LE(background_runs.load(), 1);
  if (background_runs.load() == 1) {
    EXPECT_TRUE(background_saw_stop);
  }
}

// A job that posts while its pool is being destroyed: refused, never run, and
// the destructor joins every worker (no abort on a thread left joinable).
TEST(DispatchStops, PoolRefusesJobsPostedWhileItStops) {
  std::atomic<bool> late_ran{false};
  // Stays at -1 if the job never reaches its second post; 0 means that post was refused and 1 that
  // it was accepted.
  std::atomic<int> accepted{-1};
  std::promise<void> started;
  {
    WorkerPool pool;
    pool.post([&] {
      started.set_value();
      // The deadline ends the loop if the pool never signals a stop, so the test fails instead of
      // hanging.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!pool.stop_token().stop_requested() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the destructor is joining by now
      accepted = pool.post([&] { late_ran = true; }) ? 1 : 0;
    });
    // Without this wait the pool could be destroyed before its job had started, and the late post
    // would not be tried.
    started.get_future().wait();
  }
  EXPECT_EQ(accepted.load(), 0);
  EXPECT_FALSE(late_ran);
}

TEST_F(DispatchTest, CancelStopsOnlyTheRunsUnderItsKey) {
  std::vector<CommandEntry> entries;
  entries.push_back({"test_wait_async", CommandMode::Async, wait_for_stop});
  app.commands = std::make_shared<const CommandTable>(std::move(entries));
  // Starts one waiting run under the given key and returns the future of its reply without waiting
  // for it.
  auto start = [&](const char* key) {
    auto done = std::make_shared<std::promise<Reply>>();
    auto future = done->get_future();
    dispatch_command(app, Invocation{"test_wait_async", Json{{"key", key}}, "main", true},
                     [done](Reply r) { done->set_value(std::move(r)); });
    return future;
  };
  auto first = start("request-1");
  auto second = start("request-2");
  EXPECT_FALSE(cancel_command(app, "request-3"));
  // The runs register their keys once they start.
  for (int i = 0; i < 200 && !cancel_command(app, "request-1"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(first.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(value_of(first.get()), "stopped");
  // Here the timeout is the wanted outcome: cancelling request-1 must leave the second run
  // waiting.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // cancel_command answers false until the run has registered its key, so it is retried every 5
  // ms, up to 200 times. The first true ends the loop.
  for (int i = 0; i < 200 && !cancel_command(app, "request-2"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(value_of(second.get()), "stopped");
  // The key goes away with its run, so a second cancel finds nothing to stop.
  EXPECT_FALSE(cancel_command(app, "request-2"));
}

TEST_F(DispatchTest, ArgumentDecodingFailuresUseTheBridgeTexts) {
  const std::string prefix = "invalid args `";
  struct Case {
    Json payload;
    std::string expected;
  };
  // An array payload counts as having no keys, while a bytes payload has a message of its own. For
  // the u8 count, 256 and -1 are integers outside 0 to 255 and give "invalid value", but 1.5 is
  // the wrong kind of number and gives "invalid type".
  const Case cases[] = {
      {Json::object(),
       "invalid args `filePath` for command `test_decode`: command test_decode missing required key filePath"},
      {Json::array(),
       "invalid args `filePath` for command `test_decode`: command test_decode missing required key filePath"},
      {{{"filePath", nullptr}, {"tags", Json::array()}},
       "invalid args `filePath` for command `test_decode`: invalid type: null, expected a string"},
      {{{"filePath", 7}}, "invalid args `filePath` for command `test_decode`: invalid type: integer `7`, expected a string"},
      {{{"filePath", "/x"}, {"count", 256}, {"tags", Json::array()}},
       "invalid args `count` for command `test_decode`: invalid value: integer `256`, expected u8"},
      {{{"filePath", "/x"}, {"count", -1}}, "invalid args `count` for command `test_decode`: invalid value: integer `-1`, expected u8"},
      {{{"filePath", "/x"}, {"count", 1.5}},
       "invalid args `count` for command `test_decode`: invalid type: floating point `1.5`, expected u8"},
      {{{"filePath", "/x"}},
       "invalid args `tags` for command `test_decode`: command test_decode missing required key tags"},
      {{{"filePath", "/x"}, {"tags", {"a", 2}}},
       "invalid args `tags` for command `test_decode`: invalid type: integer `2`, expected a string"},
      {Json::binary({1, 2, 3}),
       "invalid args `filePath` for command `test_decode`: command test_decode expected a value for key filePath "
       "but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(invoke(app, "test_decode", c.payload)), c.expected) << c.payload.dump();

  // Null for an optional argument is absent; unknown keys are ignored.
  Json ok = value_of(invoke(app, "test_decode", {{"filePath", "/x"}, {"count", nullptr}, {"tags", {"a"}}, {"extra", 1}}));
  EXPECT_EQ(ok, (Json{{"path", "/x"}, {"count", nullptr}, {"tags", {"a"}}}));
}

TEST(CommandTableTest, RefusesDuplicateAndOutOfRangeNames) {
  auto handler = [](CommandContext&, const Json&) { return Json(); };
  // The name alone must be unique; a different mode does not make a second entry acceptable.
  EXPECT_THROW(CommandTable({{"same_name", CommandMode::Sync, handler}, {"same_name", CommandMode::Async, handler}}),
               Error);
  EXPECT_THROW(CommandTable({{"short", CommandMode::Sync, handler}}), Error);
  // Builds the program's real table, so a duplicate or badly sized name among its commands fails
  // here.
  EXPECT_NO_THROW(program_command_table());
}

}  // namespace
}  // namespace quillora::shell
