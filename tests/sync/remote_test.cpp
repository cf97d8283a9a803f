/*
 * Runs the store-independent remote functions against local HTTP peers that imitate WebDAV,
 * OneDrive and Baidu. A backend is a variant of the three clients, and the functions pick the
 * client from it, so one helper can check the same error kinds for each store. The later tests use
 * WebDAV to fix the walk order, its bounds, cancellation, file upload and concurrent folder
 * creation, mostly by counting the requests the peer saw. Endpoint settings are shared by the
 * whole process, so whoever sets them must reset them.
 */
#include "sync/remote.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/baidu_peer.h"
#include "support/graph_peer.h"
#include "support/temp_dir.h"
#include "support/webdav_peer.h"

namespace {

using namespace std::chrono_literals;
using quillora::sync::StoreErrorKind;
using quillora::sync::remote::RemoteBackend;
using quillora::testing::BaiduPeer;
using quillora::testing::GraphPeer;
using quillora::testing::RecordedRequest;
using quillora::sync::webdav::WebDavClient;
using quillora::testing::ScriptedResponse;
using quillora::testing::WebdavPeer;
namespace remote = quillora::sync::remote;
namespace endpoints = quillora::cloud_office::endpoints;

// 253402300799 is the last second of year 9999, the largest that fits a four-digit year. One
// second more falls back to the epoch text, as do both int64 extremes, while -1 is still formatted
// as a real date.
TEST(FormatRemoteMtime, Table) {
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "1970-01-01T00:00:00Z"},
      {std::numeric_limits<std::int64_t>::max(), "1970-01-01T00:00:00Z"},
      {std::numeric_limits<std::int64_t>::min(), "1970-01-01T00:00:00Z"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(remote::format_remote_mtime(seconds), text) << seconds;
}

// A failed download's kind comes from the store's answer, never from its
// text: notes whose names read like a missing file fail by the store's real
// answer (here a server error or a dropped connection, which may pass). One table per store.
constexpr std::string_view kTrickyNames[] = {"Page not found.md", "不存在的猫.md", "Error 404) log.md"};

// The path is relative to the sync root. An empty max_bytes means the download has no size limit.
struct KindCase {
  std::string path;
  std::optional<std::size_t> max_bytes;
  StoreErrorKind kind;
};

// ASSERT_FALSE leaves only this helper. The cases after an unexpected success are skipped, but the
// calling test goes on to its next step.
void expect_kinds(const RemoteBackend& backend, const std::vector<KindCase>& cases) {
  for (const auto& c : cases) {
    const auto got = remote::download(backend, c.path, c.max_bytes);
    ASSERT_FALSE(got) << remote::name(backend) << " " << c.path;
    EXPECT_EQ(got.error().kind, c.kind) << remote::name(backend) << " " << c.path << ": " << got.error().text;
  }
}

std::vector<KindCase> tricky(StoreErrorKind kind) {
  std::vector<KindCase> out;
  for (std::string_view name : kTrickyNames) out.push_back({"broken/" + std::string(name), std::nullopt, kind});
  return out;
}

TEST(DownloadKinds, WebDav) {
  WebdavPeer peer;
  peer.add_file("big.md", std::string(100, 'x'));
  for (std::string_view name : kTrickyNames) peer.add_file("broken/" + std::string(name), "x");
  // The body says "not found" and the path may too, while the status is 500. Only code that judges
  // by the status gets kTransient here.
  peer.set_interceptor([](const std::string& method, const std::string& path) -> std::optional<ScriptedResponse> {
    if (method == "GET" && path.starts_with("broken/")) return ScriptedResponse{500, {}, path + " not found"};
    return std::nullopt;
  });
  const RemoteBackend backend(std::in_place_type<WebDavClient>, peer.base_url(), peer.user(), peer.password());
  auto cases = tricky(StoreErrorKind::kTransient);
  cases.push_back({"gone.md", std::nullopt, StoreErrorKind::kNotFound});
  // The file has 100 bytes against a limit of 10.
  cases.push_back({"big.md", 10, StoreErrorKind::kTooLarge});
  expect_kinds(backend, cases);
  // The file exists and the peer is the same; only the password differs, so the kind must be kAuth
  // and not kNotFound.
  const RemoteBackend wrong(std::in_place_type<WebDavClient>, peer.base_url(), peer.user(), "wrong");
  expect_kinds(wrong, {{"big.md", std::nullopt, StoreErrorKind::kAuth}});
}

TEST(DownloadKinds, OneDrive) {
  GraphPeer peer;
  // These settings stay in force until the reset at the end. A failed ASSERT in expect_kinds does
  // not skip that reset, because it returns from the helper and not from the test.
  endpoints::Endpoints e;
  e.graph_global = peer.graph_base();
  e.graph_china = peer.graph_base() + "-cn";
  e.connect_timeout = 2s;
  e.transfer_idle_timeout = 2s;
  endpoints::set(e);
  // The peer stores files under "approot/", which the "appFolder" backend adds itself; the case
  // paths leave it out.
  peer.add_file("approot/big.md", std::string(100, 'x'));
  for (std::string_view name : kTrickyNames) peer.add_file("approot/broken/" + std::string(name), "x");
  // The connection drops: the failure text names the address, and with it the note.
  peer.set_fault([](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    // Requests without "broken" get the peer's normal answer, so gone.md and big.md still fail for
    // their own reasons in the same table.
    if (r.target.find("broken") == std::string::npos) return std::nullopt;
    return ScriptedResponse{.drop_connection = true};
  });
  const RemoteBackend backend(std::in_place_type<quillora::sync::onedrive::OneDriveClient>, "token-1", "global",
                              "appFolder");
  auto cases = tricky(StoreErrorKind::kTransient);
  cases.push_back({"gone.md", std::nullopt, StoreErrorKind::kNotFound});
  cases.push_back({"big.md", 10, StoreErrorKind::kTooLarge});
  expect_kinds(backend, cases);
  const RemoteBackend expired(std::in_place_type<quillora::sync::onedrive::OneDriveClient>, "old", "global",
                              "appFolder");
  expect_kinds(expired, {{"big.md", std::nullopt, StoreErrorKind::kAuth}});
  endpoints::reset();
}

TEST(DownloadKinds, Baidu) {
  BaiduPeer peer;
  peer.add_file("/apps/Quillora/sync-v3/big.md", std::string(100, 'x'));
  for (std::string_view name : kTrickyNames) peer.add_file("/apps/Quillora/sync-v3/broken/" + std::string(name), "x");
  const RemoteBackend backend(std::in_place_type<quillora::sync::baidu::BaiduClient>, "token-1", peer.settings());
  auto cases = std::vector<KindCase>{{"gone.md", std::nullopt, StoreErrorKind::kNotFound},
                                     {"big.md", 10, StoreErrorKind::kTooLarge}};
  // These cases run before the fault is set, because the fault answers every "get" with 500
  // whatever the path.
  expect_kinds(backend, cases);
  // Every link answers 500: the final text names the note.
  peer.set_fault([](const std::string& method, const RecordedRequest&) -> std::optional<ScriptedResponse> {
    // Only the "get" step fails. The calls before it succeed, so the download has found the file
    // by the time the errors begin.
    if (method != "get") return std::nullopt;
    return ScriptedResponse{.status = 500};
  });
  expect_kinds(backend, tricky(StoreErrorKind::kTransient));
  // The fault is still active. Getting kAuth and not kTransient shows that the refused token
  // settles the result before a 500 can.
  const RemoteBackend revoked(std::in_place_type<quillora::sync::baidu::BaiduClient>, "old", peer.settings());
  expect_kinds(revoked, {{"big.md", std::nullopt, StoreErrorKind::kAuth}});
}

// Each test gets its own WebDAV peer. The endpoint settings go in before the test body and are
// reset after it even when an assertion ends the body early.
class RemoteWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoints::Endpoints e;
    // Generous: the bound test sends 20000 requests on a shared machine.
    e.webdav_request_timeout = 60s;
    e.transfer_idle_timeout = 60s;
    endpoints::set(e);
  }
  void TearDown() override { endpoints::reset(); }

  // Every call builds a new client, so what one client has learnt about existing folders is not
  // carried over to the next. A test that needs that memory keeps the pointer.
  std::unique_ptr<RemoteBackend> backend() {
    return std::make_unique<RemoteBackend>(std::in_place_type<WebDavClient>, peer_.base_url(), peer_.user(),
                                           peer_.password());
  }

  WebdavPeer peer_;
};

TEST_F(RemoteWalk, DepthFirstLastFolderFirstWithPathsFromTheSyncRoot) {
  peer_.add_folder("a/x");
  peer_.add_folder("b");
  peer_.add_file("a/x/1.md", "1");
  peer_.add_file("b/2.md", "2");
  peer_.add_file("top.md", "t");
  std::vector<std::string> paths;
  // The walk adds a folder's entries in listing order and then takes the last folder found. The
  // root gives /a, /b and /top.md; b is opened next and adds /b/2.md; then a adds /a/x, and that
  // adds its file. "//" means the sync root.
  const auto all = remote::list_recursive(*backend(), "//");
  ASSERT_TRUE(all) << all.error();
  for (const auto& e : *all) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b", "/top.md", "/b/2.md", "/a/x", "/a/x/1.md"}));
  // All three spellings name the same folder. Paths in the result still begin at the sync root,
  // and the start folder itself is not listed.
  for (std::string_view root : {"a", "/a", "a/"}) {
    paths.clear();
    const auto sub = remote::list_recursive(*backend(), root);
    ASSERT_TRUE(sub) << sub.error();
    for (const auto& e : *sub) paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/a/x", "/a/x/1.md"})) << root;
  }
}

TEST_F(RemoteWalk, BoundsOnFolderCountAndDepth) {
  // A root with `width` empty subfolders; one chain `depth` folders deep.
  std::size_t width = 9999;
  peer_.set_generator([&](const std::string& folder) -> std::optional<std::vector<std::string>> {
    if (folder == "wide") {
      std::vector<std::string> names;
      for (std::size_t i = 0; i < width; ++i) names.push_back(std::to_string(i));
      return names;
    }
    if (folder.starts_with("wide/")) return std::vector<std::string>{};
    if (folder.starts_with("deep")) {
      const std::size_t depth = static_cast<std::size_t>(std::count(folder.begin(), folder.end(), '/')) + 1;
      return depth < 101 ? std::vector<std::string>{"d"} : std::vector<std::string>{};
    }
    return std::nullopt;
  });
  const std::string bound = "WebDAV 目录层级或数量异常，已中止扫描，请检查服务目录配置";
  auto b = backend();
  auto wide = remote::list_recursive(*b, "wide");
  ASSERT_TRUE(wide) << wide.error();
  // 9999 subfolders plus the start folder make 10000 folders to list, which is just allowed. The
  // start folder is not among the entries.
  EXPECT_EQ(wide->size(), 9999u);
  width = 10000;
  // Emptying the log makes the count below cover the second scan alone.
  peer_.clear_log();
  auto wider = remote::list_recursive(*b, "wide");
  ASSERT_FALSE(wider);
  EXPECT_EQ(wider.error(), bound);
  EXPECT_EQ(peer_.log().size(), 10000u);  // the 10001st folder is never asked for

  // "deep" plus 99 levels is 100 segments and listed; one more fails.
  peer_.set_generator([&](const std::string& folder) -> std::optional<std::vector<std::string>> {
    // "deep" has no slash and is segment 1; "deep/d" is 2. A folder gets a child while its segment
    // count is below width, so width is now the length of the chain.
    const std::size_t segments = static_cast<std::size_t>(std::count(folder.begin(), folder.end(), '/')) + 1;
    return segments < width ? std::vector<std::string>{"d"} : std::vector<std::string>{};
  });
  width = 100;
  EXPECT_TRUE(remote::list_recursive(*b, "deep"));
  width = 101;
  EXPECT_EQ(remote::list_recursive(*b, "deep").error(), bound);
}

TEST_F(RemoteWalk, AFolderShownTwiceIsListedOnce) {
  // The answer names one folder twice, with and without the trailing slash, as servers may do.
  // Unless the two are recognised as one, the walk would list "s" twice.
  peer_.http().route("/dav/", ScriptedResponse{207, {}, R"(<D:multistatus xmlns:D="DAV:">)"
      R"(<D:response><D:href>/dav/s/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>)"
      R"(</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>)"
      R"(<D:response><D:href>/dav/s</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>)"
      R"(</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>)"});
  peer_.add_folder("s");
  auto listed = remote::list_recursive(*backend(), "");
  ASSERT_TRUE(listed) << listed.error();
  // Both entries stay in the result; what is avoided is the second visit. The two requests are one
  // for the root and one for "s".
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_EQ(peer_.http().requests().size(), 2u);
}

TEST_F(RemoteWalk, AStopTokenEndsTheWorkWithinAFractionOfASecondAndNothingMoreIsSent) {
  peer_.add_file("f.md", "x");
  std::stop_source stop;
  // The stop is requested before any call, so each function has to look at the token before its
  // first request.
  stop.request_stop();
  auto b = backend();
  EXPECT_FALSE(remote::upload(*b, "a/b.md", "x", stop.get_token()));
  EXPECT_FALSE(remote::list_recursive(*b, "", stop.get_token()));
  EXPECT_FALSE(remote::ensure_dir(*b, "a", stop.get_token()));
  EXPECT_TRUE(peer_.http().requests().empty());
  EXPECT_FALSE(b->index() == 0 && std::get<WebDavClient>(*b).knows_dir(""));

  // The answer is held back for 4 s and the stop comes after about 200 ms. A token checked only
  // between requests would let the call run for the full delay, far past the 350 ms allowed below.
  ScriptedResponse silent{207};
  silent.delay = 4s;
  peer_.http().enqueue(silent);
  std::stop_source later;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    later.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto made = remote::ensure_dir(*b, "a/b/c", later.get_token());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(made);
  EXPECT_LT(took, 200ms + 150ms);
  // Creating a/b/c takes more than one request, so a count of 1 shows that nothing followed the
  // interrupted one.
  EXPECT_EQ(peer_.http().requests().size(), 1u);
  // The interrupted request confirmed nothing, so the root must not be remembered as existing.
  EXPECT_FALSE(std::get<WebDavClient>(*b).knows_dir(""));
}

TEST_F(RemoteWalk, UploadFileReadsTheFileOrSendsNothing) {
  quillora::testing::TempDir dir;
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the upload reads it.
  std::ofstream(dir / "n.md") << "body";
  auto b = backend();
  ASSERT_TRUE(remote::upload_file(*b, "n.md", dir / "n.md"));
  EXPECT_EQ(peer_.file("n.md"), "body");
  // The count is taken after the good upload. An equal count later proves that the missing file
  // was noticed before any request, including one for a folder.
  const std::size_t sent = peer_.http().requests().size();
  auto missing = remote::upload_file(*b, "m.md", dir / "missing.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "读取文件失败: No such file or directory (os error 2)");
  EXPECT_EQ(peer_.http().requests().size(), sent);
}

TEST_F(RemoteWalk, TwoThreadsEnsuringOneFolderBothSucceed) {
  auto b = backend();
  // Both slots exist before the threads start, so each thread writes its own element and the
  // vector is never resized under them.
  std::vector<std::expected<void, quillora::sync::StoreError>> results(2);
  {
    // The inner block joins both threads when the vector is destroyed, so the results are complete
    // before they are read.
    std::vector<std::jthread> threads;
    // Both threads use the same client. Either may find that the other has already made a folder,
    // and that must count as success.
    for (int i = 0; i < 2; ++i) threads.emplace_back([&, i] { results[i] = remote::ensure_dir(*b, "p/q"); });
  }
  for (const auto& r : results) EXPECT_TRUE(r) << r.error();
  EXPECT_TRUE(peer_.has_folder("p/q"));
}

}  // namespace
