/*
 * Drives the Baidu store through the common remote interface against a local peer that plays the
 * service. Files go up, are listed, read back and deleted with paths relative to the application
 * folder, while the peer shows the absolute paths underneath. The later tests cover the health
 * check, paging, a listing that leaves the application folder and a download that falls silent.
 * Peer faults replace single replies; a fault that returns nothing lets the normal answer through.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <thread>

#include "support/baidu_peer.h"
#include "support/sync_device.h"
#include "support/temp_dir.h"
#include "sync/engine/health_check.h"
#include "sync/remote.h"

namespace {

using quillora::sync::StoreError;
using quillora::sync::StoreErrorKind;
using namespace std::chrono_literals;
using quillora::testing::BaiduPeer;
using quillora::testing::RecordedRequest;
using quillora::testing::ScriptedResponse;
namespace baidu = quillora::sync::baidu;
namespace remote = quillora::sync::remote;

class BaiduBackend : public ::testing::Test {
 protected:
  // The peer is declared first because the backend is built from its settings, and it is destroyed
  // last, so the backend never outlives its server.
  BaiduPeer peer;
  remote::RemoteBackend backend{std::in_place_type<baidu::BaiduClient>, "token-1", peer.settings()};
};

TEST_F(BaiduBackend, RoundTripThroughTheInterface) {
  EXPECT_EQ(remote::name(backend), "baidu");
  // Uploaded with a backslash and read back below with a slash: both spellings name the same
  // remote file.
  ASSERT_TRUE(remote::upload(backend, "notes\\a.md", "alpha"));
  ASSERT_TRUE(remote::upload(backend, ".trash/old.md", "gone"));
  ASSERT_TRUE(remote::ensure_dir(backend, "empty"));
  EXPECT_EQ(remote::download(backend, "notes/a.md").value_or(""), "alpha");
  // The content has 5 bytes and the limit is 3, so the download fails as too large instead of
  // returning a shortened text.
  EXPECT_EQ(remote::download(backend, "notes/a.md", 3).error(),
            (StoreError{StoreErrorKind::kTooLarge, "读取下载内容失败: response body too large"}));

  auto all = remote::list_recursive(backend, "");
  ASSERT_TRUE(all) << all.error();
  std::vector<std::string> paths;
  // A trailing slash marks folders, so one list of strings checks both path and type.
  for (const auto& e : *all) paths.push_back(e.path + (e.is_dir ? "/" : ""));
  std::sort(paths.begin(), paths.end());
  // The internal folder is listed but not entered from the root.
  EXPECT_EQ(paths, (std::vector<std::string>{"/.trash/", "/empty/", "/notes/", "/notes/a.md"}));
  const auto file = std::find_if(all->begin(), all->end(), [](const auto& e) { return e.path == "/notes/a.md"; });
  EXPECT_EQ(file->modified, "2023-11-14T22:13:20Z");
  EXPECT_EQ(file->size, 5u);
  EXPECT_TRUE(file->content_tag);
  // Named directly as the starting point, the internal folder is entered and its one file is
  // found.
  EXPECT_EQ(remote::list_recursive(backend, ".trash")->size(), 1u);

  ASSERT_TRUE(remote::delete_file(backend, "notes/a.md"));
  EXPECT_FALSE(peer.file("/apps/Quillora/sync-v3/notes/a.md"));
  // The delete was the last API call, so its form body is the last one recorded. Decoded, the
  // value is a JSON array holding the one absolute path.
  const auto body = peer.api().requests().back().body;
  EXPECT_NE(body.find("filelist=%5B%22%2Fapps%2FQuillora%2Fsync-v3%2Fnotes%2Fa.md%22%5D"), std::string::npos) << body;
  // An empty relative path would stand for the whole application folder, so this delete is refused
  // with a fixed error.
  EXPECT_EQ(remote::delete_file(backend, "/").error(), remote::kRefuseRootDelete);
  EXPECT_EQ(remote::download(backend, "notes/a.md").error().kind, StoreErrorKind::kNotFound);
  // The identity joins the account number and the application root, so a change of either one
  // gives a different value.
  EXPECT_EQ(remote::remote_identity(backend).value_or(""), "424242\n/apps/Quillora/sync-v3/");
}

TEST_F(BaiduBackend, SelfTestNamesTheProtocolFolderInTheApplicationDirectory) {
  quillora::testing::TempDir dir;
  quillora::testing::SyncDevice dev(dir / "a");
  const auto report = quillora::sync::engine::run_health_check(backend, dev.ctx());
  EXPECT_TRUE(report.ok) << report.message;
  EXPECT_EQ(report.backend, "baidu");
  EXPECT_EQ(report.remote_root, "/apps/Quillora/sync-v3/_quillora_sync_v3");
  // The check leaves a folder for the device on the peer, which proves that it wrote to the store
  // and did not just read.
  EXPECT_TRUE(peer.has_folder("/apps/Quillora/sync-v3/_quillora_sync_v3/diagnostics/" + report.device_id));
}

TEST_F(BaiduBackend, WalkPagesAndRefusesForeignPaths) {
  peer.add_folder("/apps/Quillora/sync-v3/big");
  // With pages of 1000 entries, 1001 files need a second request, and a walk that stopped after
  // the first page would miss one.
  for (int i = 0; i < 1001; ++i) peer.add_file(fmt::format("/apps/Quillora/sync-v3/big/{:04}.md", i), "x");
  auto all = remote::list_recursive(backend, "big");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 1001u);
  peer.set_fault([](const std::string& m, const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    // Only the first page of a listing is replaced, with an entry from another application's
    // folder. Such a path has no relative form here, so the whole walk fails rather than skipping
    // it.
    if (m != "list" || r.target.find("start=0") == std::string::npos) return std::nullopt;
    return ScriptedResponse{
        .body = R"({"errno":0,"list":[{"path":"/apps/Other/x","server_filename":"x","size":1,"isdir":0,"server_mtime":1}]})"};
  });
  EXPECT_EQ(remote::list_recursive(backend, "").error(), "百度返回了应用目录之外的路径");
}

TEST_F(BaiduBackend, WatchdogAbandonsASilentDownload) {
  peer.add_file("/apps/Quillora/sync-v3/w.md", "abc");
  // Watchdog 900 ms at this scale, well inside the download's own silence limit.
  peer.set_fault([](const std::string& m, const RecordedRequest&) -> std::optional<ScriptedResponse> {
    // The headers and body are held back for 6 s, so no data arrives before the watchdog's time is
    // up.
    if (m == "get") return ScriptedResponse{.status = 200, .body = "abc", .delay = 6s};
    return std::nullopt;
  });
  const auto begin = std::chrono::steady_clock::now();
  auto result = remote::download(backend, "w.md");
  const auto took = std::chrono::steady_clock::now() - begin;
  // The text names the real limit of 90 seconds although the test waits 900 ms, because the scale
  // shortens the waiting and not the message.
  EXPECT_EQ(result.error().text, "请求超时：下载连续 90 秒未收到有效数据，已停止等待；已完成的文件保留，可重新同步");
  // Not before the watchdog's time; well before the peer's 6 s answer, which
  // the watchdog cut off (the margin is for a loaded machine, not a measure).
  EXPECT_GE(took, 850ms);
  EXPECT_LT(took, 5s);
}

}  // namespace
