// The round, self-test and watcher commands through dispatch_command, end to
// end against rclone's WebDAV server, the Graph double and the Baidu double.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <mutex>
#include <thread>

#include "lock/secret.h"
#include "support/baidu_peer.h"
#include "support/credential_dir.h"
#include "support/graph_peer.h"
#include "support/identity_peer.h"
#include "support/rclone_webdav.h"
#include "support/scoped_env.h"
#include "support/shell_fixture.h"
#include "support/sync_device.h"
#include "support/temp_dir.h"
#include "sync/baidu/client.h"
#include "cloud_office/endpoints.h"
#include "sync/local_operation.h"
#include "sync/watcher.h"
#include "sync/watcher_control.h"

namespace quillora::commands {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::value_of;
namespace fs = std::filesystem;
namespace control = sync::watcher_control;

constexpr std::string_view kStarted = "quillora-sync-started";
constexpr std::string_view kFinished = "quillora-sync-finished";

struct Event {
  std::string name;
  Json payload;
};

struct SyncCommandsTest : testing::CredentialDirTest {
  testing::TempDir dir;
  testing::SyncDevice dev{dir / "dev"};
  testing::ScopedEnv xdg{"XDG_DATA_HOME", dev.xdg().string()};
  std::mutex mutex;
  std::vector<Event> events;

  void SetUp() override {
    CredentialDirTest::SetUp();
    auto state = std::make_shared<control::SyncState>(true);
    state->timings.receive = 100ms;
    state->timings.quiet = 300ms;
    state->timings.settle_cap = 1000ms;
    state->timings.second = 200ms;
    dev.app().sync_state = state;
    dev.app().events = [this](std::string_view name, const Json& payload, std::optional<std::string>) {
      std::lock_guard lock(mutex);
      events.push_back({std::string(name), payload});
    };
  }
  void TearDown() override {
    dev.app().sync_state.reset();  // stops and joins the watcher
    sync::watcher::store_sync_interval(0);
    cloud_office::endpoints::reset();
    sync::baidu::reset_settings();
  }
  bridge::Reply call(const std::string& name, Json payload) { return dev.call(name, std::move(payload)); }
  std::vector<Event> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::size_t count(std::string_view name) {
    std::lock_guard lock(mutex);
    return std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.name == name; });
  }
  void clear_events() {
    std::lock_guard lock(mutex);
    events.clear();
  }
  bool watcher_active() {
    auto& state = *dev.app().sync_state;
    std::lock_guard lock(state.mutex);
    return state.active.has_value();
  }
  template <class Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds limit = 8s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }
};

// The URL's user information, percent-escaped.
std::string url_with_user(const testing::RcloneWebdav& server) {
  return "http://quillora:p%40ss%20word%3A1@127.0.0.1:" + std::to_string(server.port()) + "/";
}

TEST_F(SyncCommandsTest, WebdavRoundsBothNamesUserFromUrlBusyAndEvents) {
  if (!testing::RcloneWebdav::available()) GTEST_SKIP() << "rclone missing";
  testing::RcloneWebdav server;
  dev.write("a.md", "# A\n");
  const Json args{{"localPath", dev.notes().string()}, {"remoteUrl", url_with_user(server)}, {"username", ""},
                  {"password", ""}};
  const Json first = value_of(call("full_sync", args));
  EXPECT_EQ(first["uploaded"], 1) << first.dump();
  EXPECT_EQ(first["errors"], Json::array()) << first.dump();
  const auto ev = seen();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].name, kStarted);
  EXPECT_EQ(ev[0].payload, nullptr);
  EXPECT_EQ(ev[1].name, kFinished);
  EXPECT_EQ(ev[1].payload, first);

  clear_events();
  const Json idle_a = value_of(call("full_sync", args));
  const Json idle_b = value_of(call("full_sync_webdav", args));
  EXPECT_EQ(idle_a, idle_b);
  EXPECT_EQ(idle_b["uploaded"], 0) << idle_b.dump();
  EXPECT_EQ(idle_b["errors"], Json::array()) << idle_b.dump();
  EXPECT_EQ(count(kStarted), 2u);
  EXPECT_EQ(count(kFinished), 2u);

  // A user name of spaces is not empty: it is sent, and refused.
  const Json spaces = value_of(call("full_sync_webdav", {{"localPath", dev.notes().string()},
                                                         {"remoteUrl", url_with_user(server)},
                                                         {"username", " "},
                                                         {"password", server.password()}}));
  ASSERT_FALSE(spaces["errors"].empty());
  EXPECT_NE(spaces["errors"][0].get<std::string>().find("401"), std::string::npos) << spaces.dump();

  // A round while another holds the permit: the busy text, both events.
  clear_events();
  {
    auto permit = sync::local_operation::try_acquire_round_permit();
    ASSERT_TRUE(permit);
    const Json busy = value_of(call("full_sync", args));
    EXPECT_EQ(busy["errors"], Json::array({"已有同步任务正在运行，请稍后重试"}));
    EXPECT_EQ(busy["uploaded"], 0);
  }
  EXPECT_EQ(count(kStarted), 1u);
  EXPECT_EQ(count(kFinished), 1u);

  EXPECT_TRUE(error_of(call("full_sync", {{"localPath", dev.notes().string()}, {"remoteUrl", 1}}))
                  .starts_with("invalid args `remoteUrl` for command `full_sync`"));
  EXPECT_EQ(count(kStarted), 1u) << "an argument error emits nothing";
}

TEST_F(SyncCommandsTest, RoundsServeOnlyTheTrustedNotesRoot) {
  testing::GraphPeer graph{"T1"};
  cloud_office::endpoints::Endpoints e;
  e.graph_global = graph.graph_base();
  e.graph_china = graph.graph_base();
  cloud_office::endpoints::set(e);
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dev.notes(), dir / "link");
  for (const fs::path& outside : {dir / "elsewhere", dev.notes() / "sub", fs::path("/tmp")}) {
    const Json reply = value_of(call("full_sync_onedrive", {{"localPath", outside.string()}, {"accessToken", "T1"}}));
    EXPECT_EQ(reply["errors"], Json::array({"笔记库已切换，已取消旧同步任务"})) << outside;
    EXPECT_TRUE(error_of(call("start_file_watch_onedrive", {{"localPath", outside.string()}, {"accessToken", "T1"}}))
                    .starts_with("笔记库已切换"));
  }
  EXPECT_TRUE(graph.log().empty()) << "nothing reached the store";
  EXPECT_EQ(count(kFinished), 3u);

  const Json linked = value_of(call("full_sync_onedrive", {{"localPath", (dir / "link").string()}, {"accessToken", "T1"}}));
  EXPECT_EQ(linked["errors"], Json::array()) << "a link to the root is the root: " << linked.dump();
}

// A switch of the library stops a round of the library that was open: it
// gives way while it waits on the store, writes nothing into the new library,
// and leaves the round permit to the new library's rounds.
TEST_F(SyncCommandsTest, ASwitchStopsTheRoundOfTheLibraryThatWasOpen) {
  // Declared before the peer, whose threads use them until it is gone.
  std::promise<void> reached;
  std::atomic<bool> held{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  testing::GraphPeer graph{"T1"};
  cloud_office::endpoints::Endpoints e;
  e.graph_global = graph.graph_base();
  e.graph_china = graph.graph_base();
  cloud_office::endpoints::set(e);
  for (int i = 0; i < 3; ++i) dev.write("笔记" + std::to_string(i) + ".md", "# 笔记 " + std::to_string(i) + "\n");
  const fs::path other = dir / "第二个库";
  fs::create_directories(other);

  graph.set_fault([&](const testing::RecordedRequest& r) -> std::optional<testing::ScriptedResponse> {
    if (r.method == "PUT" && !held.exchange(true)) {
      reached.set_value();
      released.wait();
    }
    return std::nullopt;
  });
  auto round = std::async(std::launch::async, [&] {
    return call("full_sync_onedrive", {{"localPath", dev.notes().string()}, {"accessToken", "T1"}});
  });
  ASSERT_EQ(reached.get_future().wait_for(20s), std::future_status::ready) << "the round never uploaded";
  dev.app().dialog = [&](const bridge::DialogRequest&) -> bridge::DialogChoice {
    return std::vector<bridge::DialogEntry>{{other, ""}};
  };
  EXPECT_EQ(value_of(call("pick_notes_root", Json::object())), fs::canonical(other).string());
  const Json stopped = value_of(round.get());
  release.set_value();
  EXPECT_EQ(stopped["errors"], Json::array({std::string(sync::local_operation::kRoundYielded)})) << stopped.dump();
  EXPECT_TRUE(fs::is_empty(other)) << "nothing of the round in the new library";
  EXPECT_FALSE(sync::local_operation::round_permit_held());
}

TEST_F(SyncCommandsTest, OnedriveDefaultsCloudsAndTheExpiredTokenPath) {
  testing::GraphPeer global{"at-1"};
  testing::GraphPeer china{"at-1"};
  testing::IdentityPeer identity;
  cloud_office::endpoints::Endpoints e;
  e.graph_global = global.graph_base();
  e.graph_china = china.graph_base();
  e.identity_global = identity.base();
  cloud_office::endpoints::set(e);
  dev.write("n.md", "note");
  const std::string root = dev.notes().string();

  // T1 has expired: the 401 is in errors, nothing is refreshed by the round.
  const Json expired = value_of(call("full_sync_onedrive", {{"localPath", root}, {"accessToken", "T1"}}));
  ASSERT_FALSE(expired["errors"].empty());
  EXPECT_NE(expired["errors"][0].get<std::string>().find("401"), std::string::npos) << expired.dump();
  EXPECT_TRUE(identity.requests().empty());

  identity.accepted_refresh_token = "R1";
  const Json renewed = value_of(call("onedrive_exchange_token",
                                     {{"clientId", "c"}, {"clientSecret", ""}, {"refreshToken", "R1"}}));
  value_of(call("onedrive_save_token", {{"accessToken", renewed["access_token"]}, {"refreshToken", renewed["refresh_token"]}}));
  const Json stored = value_of(call("onedrive_get_token", Json::object()));
  const Json ok = value_of(call("full_sync_onedrive", {{"localPath", root}, {"accessToken", stored["access_token"]}}));
  EXPECT_EQ(ok["errors"], Json::array()) << ok.dump();
  EXPECT_EQ(global.file("approot/n.md"), "note") << "no cloud and no root mode: the global App Folder";

  const Json cn = value_of(call("full_sync_onedrive",
                                {{"localPath", root}, {"accessToken", "at-1"}, {"cloud", "cn"}, {"rootMode", "appFolder"}}));
  EXPECT_EQ(cn["errors"], Json::array()) << cn.dump();
  EXPECT_EQ(china.file("root/Quillora/n.md"), "note") << "the China cloud never uses the App Folder";

  const Json report = value_of(call("sync_health_check_onedrive", {{"accessToken", "at-1"}, {"cloud", "21vianet"}}));
  EXPECT_EQ(report["ok"], true) << report.dump();
  EXPECT_EQ(report["remote_root"], "/Quillora/_quillora_sync_v3");
  const Json refused = value_of(call("sync_health_check_onedrive", {{"accessToken", "wrong"}}));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["can_create_dirs"], false);
}

TEST_F(SyncCommandsTest, WebdavSelfTest) {
  if (!testing::RcloneWebdav::available()) GTEST_SKIP() << "rclone missing";
  testing::RcloneWebdav server;
  const Json report = value_of(call("sync_health_check_webdav",
                                    {{"remoteUrl", url_with_user(server)}, {"username", ""}, {"password", ""}}));
  EXPECT_EQ(report["ok"], true) << report.dump();
  EXPECT_EQ(report["message"], "manifest 同步就绪，云端读写检查通过");
  EXPECT_EQ(report["backend"], "webdav");
  const Json bad = value_of(call("sync_health_check_webdav",
                                 {{"remoteUrl", server.url("/")}, {"username", "nobody"}, {"password", "x"}}));
  EXPECT_EQ(bad["ok"], false);
  EXPECT_TRUE(bad["message"].get<std::string>().starts_with("创建远端目录失败: ")) << bad.dump();
}

TEST_F(SyncCommandsTest, BaiduRoundAndSelfTestEndWhenTheTokenIsSaved) {
  testing::BaiduPeer baidu{"B1"};
  sync::baidu::set_settings(baidu.settings());
  // Every listing of the store stalls, so the round and the test are in flight.
  baidu.set_fault([](const std::string& method, const testing::RecordedRequest&) -> std::optional<testing::ScriptedResponse> {
    if (method == "list" || method == "create" || method == "precreate" || method == "filemetas") {
      return testing::ScriptedResponse{.status = 200, .body = R"({"errno":0,"list":[]})", .delay = 3s};
    }
    return std::nullopt;
  });
  dev.write("b.md", "baidu");
  auto save_soon = [&] {
    return std::jthread([&] {
      std::this_thread::sleep_for(400ms);
      // Straight through the bridge: the device's call() changes the environment.
      value_of(testing::invoke(dev.app(), "baidu_save_token", {{"accessToken", "B1"}, {"refreshToken", "R"}}));
    });
  };
  {
    auto saver = save_soon();
    const auto started = std::chrono::steady_clock::now();
    const Json result = value_of(call("full_sync_baidu", {{"localPath", dev.notes().string()}, {"accessToken", "B1"}}));
    EXPECT_EQ(result["errors"], Json::array({"授权已改变，已取消旧同步任务"})) << result.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  }
  EXPECT_EQ(count(kStarted), 1u);
  EXPECT_EQ(count(kFinished), 0u) << "no finished event once the authorization changed";

  {
    auto saver = save_soon();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(call("sync_health_check_baidu", {{"accessToken", "B1"}})), "授权已改变，已取消旧同步任务");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  }

  // Signed out: the token step fails, once, and both events still go out.
  value_of(call("baidu_clear_token", Json::object()));
  clear_events();
  const Json out = value_of(call("full_sync_baidu", {{"localPath", dev.notes().string()}, {"accessToken", "B1"}}));
  EXPECT_EQ(out["errors"], Json::array({"百度授权已退出，请重新登录"}));
  EXPECT_EQ(count(kStarted), 1u);
  EXPECT_EQ(count(kFinished), 1u);
  EXPECT_EQ(error_of(call("sync_health_check_baidu", {{"accessToken", "B1"}})), "百度授权已退出，请重新登录");
}

TEST_F(SyncCommandsTest, WatcherStartsReplacesRunsOnChangeAndStops) {
  if (!testing::RcloneWebdav::available()) GTEST_SKIP() << "rclone missing";
  testing::RcloneWebdav server;
  const std::string root = dev.notes().string();
  EXPECT_EQ(value_of(call("stop_file_watch", Json::object())), nullptr) << "no watcher: null";

  EXPECT_EQ(value_of(call("start_file_watch", {{"localPath", root}, {"nasPath", url_with_user(server)}})), nullptr);
  ASSERT_TRUE(eventually([&] { return count(kFinished) >= 1; })) << "the first pass runs a round";
  dev.write("w.md", "written");
  const auto remote_has = [&](const std::string& bytes) {
    for (const auto& entry : fs::recursive_directory_iterator(server.dir())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str().find(bytes) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually([&] { return remote_has("written"); })) << "a note written under the folder reaches rclone";

  // Interval 0: no timed rounds; a short interval: rounds without changes.
  std::this_thread::sleep_for(500ms);
  std::size_t before = count(kFinished);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(count(kFinished), before);
  EXPECT_EQ(value_of(call("set_sync_interval", {{"seconds", 1}})), nullptr);
  EXPECT_TRUE(eventually([&] { return count(kFinished) >= before + 2; }, 4s)) << "interval rounds (1 unit = 200 ms)";
  for (const Json& bad : {Json(-1), Json(0.5)}) {
    EXPECT_TRUE(error_of(call("set_sync_interval", {{"seconds", bad}})).starts_with("invalid args `seconds`"));
  }
  EXPECT_EQ(sync::watcher::load_sync_interval(), 1u) << "a refused value leaves the interval";
  sync::watcher::store_sync_interval(0);

  // A start replaces the old watcher at once; a failed start leaves none.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(value_of(call("start_file_watch_webdav", {{"localPath", root},
                                                      {"nasPath", server.url("/")},
                                                      {"username", server.user()},
                                                      {"password", server.password()}})),
            nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(watcher_active());
  fs::rename(dev.notes(), dir / "away");
  EXPECT_TRUE(error_of(call("start_file_watch", {{"localPath", root}, {"nasPath", server.url("/")}}))
                  .starts_with("监听目录失败: "));
  EXPECT_FALSE(watcher_active());
  fs::rename(dir / "away", dev.notes());

  // A stopped watcher syncs nothing more.
  EXPECT_EQ(value_of(call("start_file_watch", {{"localPath", root}, {"nasPath", url_with_user(server)}})), nullptr);
  EXPECT_EQ(value_of(call("stop_file_watch", Json::object())), nullptr);
  EXPECT_EQ(value_of(call("stop_file_watch", Json::object())), nullptr);
  std::this_thread::sleep_for(600ms);
  dev.write("late.md", "after the stop");
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(remote_has("after the stop"));
}

}  // namespace
}  // namespace quillora::commands
