// get_sync_v3_status, list_sync_v3_event_audit and reset_all_sync_data
// through dispatch_command on a real database.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "lock/secret.h"
#include "support/shell_fixture.h"
#include "support/sync_device.h"
#include "support/temp_dir.h"
#include "sync/ledger/targets.h"
#include "sync/local_operation.h"
#include "sync/watcher_control.h"

namespace quillora::commands {
namespace {

using testing::error_of;
using testing::value_of;
namespace fs = std::filesystem;
namespace watcher = sync::watcher_control;

struct SyncStatusTest : ::testing::Test {
  testing::TempDir dir;
  testing::SyncDevice dev{dir.path()};
  std::mutex events_mutex;
  std::vector<std::string> events;

  void SetUp() override {
    dev.app().events = [this](std::string_view name, const Json&, std::optional<std::string>) {
      std::lock_guard lock(events_mutex);
      events.emplace_back(name);
    };
  }
  bridge::Reply call(const std::string& name, Json payload = Json::object()) { return dev.call(name, std::move(payload)); }
  std::size_t event_count() {
    std::lock_guard lock(events_mutex);
    return events.size();
  }
  void install_watcher() {
    auto& state = *dev.app().sync_state;
    watcher::WatcherHandle handle;
    handle.joins = state.joins;
    std::lock_guard lock(state.mutex);
    state.active = std::move(handle);
  }
  bool watcher_active() {
    auto& state = *dev.app().sync_state;
    std::lock_guard lock(state.mutex);
    return state.active.has_value();
  }
};

TEST_F(SyncStatusTest, LegacyBlockCoversTheWholeDatabase) {
  const Json first = value_of(call("get_sync_v3_status"));
  EXPECT_EQ(first["device_id"].get<std::string>().size(), 36u) << "the first read creates the device id";
  EXPECT_EQ(first["last_success_at"], nullptr);
  EXPECT_EQ(first.size(), 7u);
  dev.exec(
      "INSERT INTO sync_log(file_path,action,status,error_message,created_at,target_id) VALUES "
      "('a.md','upload','success',NULL,'2024-01-01','t1'),"
      "('','sync_round','failed','boom','2024-01-02',''),"
      "('b.md','download','failed',NULL,'2024-01-03','t2'),"
      "('','sync_round','success',NULL,'2024-01-04','t9');"
      "INSERT INTO sync_state(rel_path,last_hash) VALUES ('a.md','h');"
      "INSERT INTO sync_conflicts(file_path,target_id) VALUES ('c.md','t1'),('d.md','');");
  const Json s = value_of(call("get_sync_v3_status", {{"backend", "onedrive"}, {"localPath", "/elsewhere"}}));
  EXPECT_EQ(s["device_id"], first["device_id"]);
  EXPECT_EQ(s["tracked_files"], 1);
  EXPECT_EQ(s["successful_operations"], 2);
  EXPECT_EQ(s["failed_operations"], 2);
  EXPECT_EQ(s["pending_conflicts"], 2);
  EXPECT_EQ(s["last_success_at"], "2024-01-04") << "the newest success of any action and target";
  EXPECT_EQ(s["last_error"], "boom") << "the newest failure that has a message";

  const Json other = value_of(call("get_sync_v3_status", {{"backend", "OneDrive"}}));
  EXPECT_EQ(other["target_id"], nullptr) << "another case is no legacy block";
  EXPECT_EQ(other["legacy_conflicts"], 1);
  EXPECT_EQ(error_of(call("get_sync_v3_status", {{"backend", 1}})),
            "invalid args `backend` for command `get_sync_v3_status`: invalid type: integer `1`, expected a string");
}

TEST_F(SyncStatusTest, WebdavTargetFromUserOrUrlAndAnyTrailingSlash) {
  const sync::webdav::WebDavClient client("http://dav.test/notes", "u", "");
  const std::string identity = sync::webdav::webdav_remote_identity(client).value();
  ASSERT_TRUE(sync::ledger::register_sync_target(dev.ctx(), "t1", "webdav", identity, fs::canonical(dev.notes())));
  dev.exec("INSERT INTO sync_target_outbox(target_id,event_id,event_json) VALUES ('t1','e1','{}')");

  const Json same[] = {
      {{"remoteUrl", "http://dav.test/notes"}, {"username", "u"}},
      {{"remoteUrl", "http://dav.test/notes///"}, {"username", "u"}},
      {{"remoteUrl", "http://u:secret@dav.test/notes/"}, {"username", ""}},
      {{"remoteUrl", "http://u@dav.test/notes"}},
  };
  for (Json args : same) {
    args["backend"] = "webdav";
    args["localPath"] = dev.notes().string() + "/";
    const Json s = value_of(call("get_sync_v3_status", args));
    EXPECT_EQ(s["target_id"], "t1") << args.dump();
    EXPECT_EQ(s["pending_uploads"], 1) << args.dump();
    EXPECT_EQ(s["running"], false);
  }
  const Json none = value_of(call("get_sync_v3_status", {{"backend", "webdav"},
                                                         {"localPath", dev.notes().string()},
                                                         {"remoteUrl", "ftp://dav.test/notes"},
                                                         {"username", "u"}}));
  EXPECT_EQ(none["target_id"], nullptr);
  EXPECT_EQ(none["pending_uploads"], 0);
  EXPECT_EQ(none["device_id"].get<std::string>().size(), 36u);
  {
    auto permit = sync::local_operation::try_acquire_round_permit();
    EXPECT_EQ(value_of(call("get_sync_v3_status", {{"backend", "baidu"}}))["running"], true);
  }
}

// Status reads beside back-to-back permit holders: no holder is ever refused
// because a status read was asking.
TEST_F(SyncStatusTest, StatusReadsNeverTakeTheRoundPermit) {
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      value_of(testing::invoke(dev.app(), "get_sync_v3_status", {{"backend", "webdav"}, {"remoteUrl", "http://h/x"}}));
      ++reads;
    }
  });
  int refused = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  while (std::chrono::steady_clock::now() < until || reads.load() < 5) {
    auto permit = sync::local_operation::try_acquire_round_permit();
    if (!permit) ++refused;
    std::this_thread::yield();
  }
  done = true;
  reader.join();
  EXPECT_EQ(refused, 0);
  EXPECT_GE(reads.load(), 5);
}

TEST_F(SyncStatusTest, AuditRowsAndLimits) {
  EXPECT_EQ(value_of(call("list_sync_v3_event_audit")), Json::array());
  std::string rows;
  for (int i = 1; i <= 35; ++i) {
    if (!rows.empty()) rows += ",";
    rows += "('f" + std::to_string(i) + ".md','upload','success','" + (i % 2 ? "t1" : "") + "')";
  }
  dev.exec("INSERT INTO sync_log(file_path,action,status,target_id) VALUES " + rows);
  dev.exec("INSERT INTO sync_log(file_path,action,status,error_message,created_at,target_id) VALUES "
           "('','sync_round','failed','net down','2024-02-02','t1')");

  const Json all = value_of(call("list_sync_v3_event_audit"));
  ASSERT_EQ(all.size(), 30u);
  EXPECT_EQ(all[0].dump(),
            R"({"event_id":"sync-log-36","device_id":"","sequence":36,"rel_path":"","operation":"sync_round","status":"failed","created_at":"2024-02-02","error":"net down"})");
  EXPECT_EQ(all[29]["sequence"], 7);

  const std::tuple<Json, std::size_t> cases[] = {
      {{{"limit", 0}}, 0},
      {{{"limit", 100}}, 36},
      {{{"targetId", ""}}, 0},
      {{{"targetId", "nope"}}, 0},
      {{{"targetId", "t1"}, {"limit", 100}}, 19},
      {{{"limit", nullptr}, {"targetId", nullptr}}, 30},
  };
  for (const auto& [args, n] : cases) EXPECT_EQ(value_of(call("list_sync_v3_event_audit", args)).size(), n) << args.dump();

  value_of(call("get_sync_v3_status"));  // creates the device id
  EXPECT_EQ(value_of(call("list_sync_v3_event_audit", {{"limit", 1}}))[0]["device_id"].get<std::string>().size(), 36u);

  for (const Json& bad : {Json(-1), Json(1.5), Json(4294967296LL)}) {
    EXPECT_TRUE(error_of(call("list_sync_v3_event_audit", {{"limit", bad}}))
                    .starts_with("invalid args `limit` for command `list_sync_v3_event_audit`: "))
        << bad.dump();
  }
}

TEST_F(SyncStatusTest, ResetRefusesWhileBusyAndBacksUpOnSuccess) {
  ASSERT_TRUE(sync::ledger::register_sync_target(dev.ctx(), "t1", "webdav", "id", fs::canonical(dev.notes())));
  dev.exec("INSERT INTO sync_target_files(target_id,rel_path,last_hash,heads) VALUES ('t1','a.md','h1','[]')");

  install_watcher();
  {
    auto permit = sync::local_operation::try_acquire_round_permit();
    EXPECT_EQ(error_of(call("reset_all_sync_data", {{"targetId", "t1"}})), "同步正在运行，请等待结束后重建状态");
  }
  EXPECT_TRUE(watcher_active()) << "a refused reset keeps the watcher";
  EXPECT_EQ(dev.int_of("SELECT COUNT(*) FROM sync_target_files"), 1);

  for (const Json& args : {Json::object(), Json{{"targetId", nullptr}}, Json{{"targetId", ""}}}) {
    install_watcher();
    EXPECT_EQ(error_of(call("reset_all_sync_data", args)), "请先同步一次，以确认当前账号与目录");
    EXPECT_FALSE(watcher_active());
  }
  EXPECT_EQ(error_of(call("reset_all_sync_data", {{"targetId", "nope"}})), "保存同步状态失败: 记录不存在");
  EXPECT_EQ(dev.int_of("SELECT COUNT(*) FROM sync_reset_backups"), 0);
  EXPECT_EQ(event_count(), 0u);

  install_watcher();
  EXPECT_EQ(value_of(call("reset_all_sync_data", {{"targetId", "t1"}})), nullptr);
  EXPECT_FALSE(watcher_active());
  EXPECT_EQ(event_count(), 1u);
  EXPECT_EQ(dev.int_of("SELECT COUNT(*) FROM sync_target_files"), 0);
  EXPECT_EQ(dev.text_of("SELECT baselines FROM sync_reset_backups"), R"([["a.md","h1","[]"]])");
  EXPECT_TRUE(sync::local_operation::try_acquire_round_permit()) << "the permit is free again";
  EXPECT_EQ(value_of(call("reset_all_sync_data", {{"targetId", "t1"}})), nullptr);
  EXPECT_EQ(dev.text_of("SELECT baselines FROM sync_reset_backups ORDER BY id DESC"), "[]");
}

}  // namespace
}  // namespace quillora::commands
