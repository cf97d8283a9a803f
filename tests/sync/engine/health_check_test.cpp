// The remote self-test on the scripted peer: a store that accepts all, each
// failing step with the capabilities it leaves, a mismatch and a failed
// listing, and the device id when the database is not there.
#include "sync/engine/health_check.h"

#include <gtest/gtest.h>

#include <regex>

#include "sync/engine/peer_round.h"

namespace quillora::sync::engine {
namespace {

using test::PeerRound;
using testing::ScriptedResponse;
using Intercept = std::optional<ScriptedResponse>;

TEST(HealthCheck, StoreThatAcceptsEverything) {
  PeerRound env;
  auto& dev = env.device("a");
  const auto report = run_health_check(env.backend, dev.ctx());
  const std::string id = dev.text_of("SELECT value FROM sync_v3_meta WHERE key = 'device_id'");
  // The count of 2 is taken after the probe was deleted. The leftover file added further down
  // raises it to 3.
  EXPECT_EQ(report, (SyncHealthReport{"webdav", id, true, "/_quillora_sync_v3", true, true, true, true, 2,
                                      std::string(kHealthOk)}));
  // The probe went up in its documented form and is gone again.
  std::optional<testing::RecordedRequest> put;
  // Keeps the last PUT. Recorded targets carry the /dav prefix, unlike the paths given to add_file
  // and has_folder.
  for (const auto& r : env.peer.http().requests())
    if (r.method == "PUT") put = r;
  ASSERT_TRUE(put);
  // The file name has to be a random (version 4) UUID: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(put->target, std::regex("/dav/_quillora_sync_v3/diagnostics/" + id +
                                                       "/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.json")))
      << put->target;
  EXPECT_TRUE(std::regex_match(put->body, std::regex("\\{\"created_at_ms\":[0-9]{13},\"device_id\":\"" + id +
                                                     "\",\"kind\":\"quillora_sync_health_check\"\\}")))
      << put->body;
  EXPECT_TRUE(env.peer.has_folder("_quillora_sync_v3/diagnostics/" + id));

  Json json = report;
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // This order is not alphabetical, so the check passes only if Json keeps the order in which the
  // fields were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"backend", "device_id", "ok", "remote_root", "can_create_dirs",
                                            "can_upload", "can_download", "can_delete", "remote_item_count",
                                            "message"}));
  // A second run draws a new probe; the leftover of a failed run is counted.
  env.peer.add_file("_quillora_sync_v3/diagnostics/" + id + "/left.json", "{}");
  EXPECT_EQ(run_health_check(env.backend, dev.ctx()).remote_item_count, 3u);
}

TEST(HealthCheck, EachFailingStep) {
  struct Case {
    const char* name;
    // Returns the answer that replaces the peer's, or nullopt to let the request through. The flag
    // tells whether a DELETE has already gone through.
    std::function<Intercept(const std::string&, const std::string&, bool deleted)> fault;
    std::string message;  // prefix
    // The capabilities are gained in the order create, upload, download, delete, so one number
    // describes all four: 2 means the first two are true and the others false.
    int capabilities;     // how many of the four are true
    bool ok;
  };
  const ScriptedResponse down{503, {}, ""};
  auto json_path = [](const std::string& p) { return p.ends_with(".json"); };
  const std::vector<Case> cases = {
      {"protocol folder",
       [&](auto& m, auto& p, bool) -> Intercept {
         // Both creating the folder and looking it up fail, so neither way can confirm that it is
         // there.
         if ((m == "MKCOL" || m == "PROPFIND") && p == "_quillora_sync_v3") return down;
         return std::nullopt;
       },
       "创建远端目录失败: ", 0, false},
      {"diagnostics folder",
       [&](auto& m, auto& p, bool) -> Intercept {
         // The prefix covers the diagnostics folder and the device's own folder below it.
         if (m == "MKCOL" && p.starts_with("_quillora_sync_v3/diagnostics")) return down;
         return std::nullopt;
       },
       "创建诊断目录失败: ", 0, false},
      {"upload",
       [&](auto& m, auto& p, bool) -> Intercept { return m == "PUT" && json_path(p) ? Intercept(down) : std::nullopt; },
       "上传诊断文件失败: ", 1, false},
      {"download",
       [&](auto& m, auto& p, bool) -> Intercept { return m == "GET" && json_path(p) ? Intercept(down) : std::nullopt; },
       "下载诊断文件失败: ", 2, false},
      {"other bytes",
       [&](auto& m, auto& p, bool) -> Intercept {
         // The request succeeds but the bytes differ from the uploaded probe. That does not count
         // as a working download, so the number stays at 2, as for a failed GET.
         return m == "GET" && json_path(p) ? Intercept(ScriptedResponse{200, {}, "{}"}) : std::nullopt;
       },
       std::string(kHealthMismatch), 2, false},
      {"delete",
       [&](auto& m, auto& p, bool) -> Intercept {
         return m == "DELETE" && json_path(p) ? Intercept(down) : std::nullopt;
       },
       "删除诊断文件失败: ", 3, false},
      {"listing",
       [&](auto& m, auto&, bool deleted) -> Intercept {
         // Only a PROPFIND after the deletion fails, which leaves the earlier steps undisturbed.
         // By then all four capabilities are proven, so a failed listing still gives an ok report,
         // with a count of 0.
         return m == "PROPFIND" && deleted ? Intercept(down) : std::nullopt;
       },
       std::string(kHealthOk), 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerRound env;
    auto& dev = env.device("a");
    std::atomic<bool> deleted = false;
    env.peer.set_interceptor([&](const std::string& method, const std::string& path) -> Intercept {
      auto answer = c.fault(method, path, deleted.load());
      // The flag is set after the fault was asked, and only if it let the DELETE through. A
      // refused deletion therefore does not switch on the listing fault.
      if (method == "DELETE" && !answer) deleted = true;
      return answer;
    });
    const auto report = run_health_check(env.backend, dev.ctx());
    // The interceptor refers to the case and the local flag, so it is removed before they go out
    // of scope.
    env.peer.set_interceptor({});
    // Only the start is compared, because a failing step may add the cause after its own text.
    EXPECT_TRUE(report.message.starts_with(c.message)) << report.message;
    EXPECT_EQ(report.ok, c.ok);
    const bool caps[] = {report.can_create_dirs, report.can_upload, report.can_download, report.can_delete};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(caps[i], i < c.capabilities) << i;
    EXPECT_EQ(report.remote_item_count, 0u);
  }
}

TEST(HealthCheck, UnknownDeviceWithoutDatabase) {
  PeerRound env;
  // An empty context has no database to read a device id from. The check still runs to the end and
  // uses "unknown" both in the report and as the folder name.
  const auto report = run_health_check(env.backend, RoundContext{});
  EXPECT_EQ(report.device_id, "unknown");
  EXPECT_TRUE(report.ok) << report.message;
  EXPECT_TRUE(env.peer.has_folder("_quillora_sync_v3/diagnostics/unknown"));
}

}  // namespace
}  // namespace quillora::sync::engine
