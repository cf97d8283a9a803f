#include "sync/webdav.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/base64.h"
#include "support/webdav_peer.h"

namespace {

using quillora::sync::StoreError;
using quillora::sync::StoreErrorKind;
using namespace std::chrono_literals;
using quillora::sync::webdav::WebDavClient;
using quillora::testing::ScriptedResponse;
using quillora::testing::WebdavPeer;
namespace webdav = quillora::sync::webdav;
namespace endpoints = quillora::cloud_office::endpoints;

TEST(WebdavUrl, TableOfAddresses) {
  struct Case {
    std::string_view base;
    std::string_view path;
    std::string_view want;  // the address, or the error text
  };
  const Case cases[] = {
      {"http://h/dav", "笔记/a b.md", "http://h/dav/%E7%AC%94%E8%AE%B0/a%20b.md"},
      {"  http://h/dav///  ", "a\\b//c", "http://h/dav/a/b/c"},
      {"HTTP://H:80/dav", "", "http://h/dav"},
      {"https://h", "", "https://h/"},
      {"https://h/", "x", "https://h/x"},
      {"http://h/d", "[a]^|;=&+@:.md", "http://h/d/[a]^|;=&+@:.md"},
      {"http://h/d", "%2e%2E/#?`{}\"<>", "http://h/d/%252e%252E/%23%3F%60%7B%7D%22%3C%3E"},
      {"http://h/d", "a/../b", "WebDAV 路径包含非法目录"},
      {"http://h/d", "./a", "WebDAV 路径包含非法目录"},
      {"ftp://h/d", "", "请填写不含查询参数的 HTTP(S) WebDAV 目录地址"},
      {"file:///tmp", "", "请填写不含查询参数的 HTTP(S) WebDAV 目录地址"},
      {"http://h/d?", "", "请填写不含查询参数的 HTTP(S) WebDAV 目录地址"},
      {"http://h/d#f", "", "请填写不含查询参数的 HTTP(S) WebDAV 目录地址"},
      {"not a url", "", "WebDAV 地址无效"},
      {"", "", "WebDAV 地址无效"},
  };
  for (const Case& c : cases) {
    WebDavClient client(c.base, "u", "p");
    auto got = webdav::webdav_url(client, c.path);
    EXPECT_EQ(got ? got->href() : got.error(), c.want) << c.base << " + " << c.path;
  }
}

TEST(SplitUrlCredentials, DecodesAndRemovesTheUserInfo) {
  struct Case {
    std::string_view in;
    std::string_view url, user, password;
  };
  const Case cases[] = {
      {"https://Al%20ice:p%40ss%3Aw@DAV.example/r", "https://dav.example/r", "Al ice", "p@ss:w"},
      {"https://bob@h", "https://h/", "bob", ""},
      {"https://%E7%AC%94:%FF@h/x", "https://h/x", "笔", "%FF"},
      {"not a url", "not a url", "", ""},
  };
  for (const Case& c : cases) {
    const auto got = webdav::split_url_credentials(c.in);
    EXPECT_EQ(got.url, c.url) << c.in;
    EXPECT_EQ(got.username, c.user) << c.in;
    EXPECT_EQ(got.password, c.password) << c.in;
  }
}

TEST(PercentDecodeLossy, TableOfEscapes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a%20b", "a b"},   {"%E7%AC%94", "笔"}, {"%zz%", "%zz%"}, {"%4", "%4"},       {"%%41", "%A"},
      {"%FF", "%FF"},     {"a+b", "a+b"},      {"%+41", "\x04" "1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(webdav::percent_decode_lossy(in), out) << in;
}

TEST(WebDavClientNew, ArgumentsWinOverEmbeddedCredentialsEachOnItsOwn) {
  const auto basic = [](std::string_view up) { return "Basic " + quillora::base64::encode(up); };
  WebDavClient embedded("https://al:pw@h/dav/", "", "");
  EXPECT_EQ(embedded.auth_header(), basic("al:pw"));
  EXPECT_EQ(embedded.base_url(), "https://h/dav");
  EXPECT_EQ(embedded.username(), "al");
  WebDavClient user_only("https://al:pw@h/dav", "bo", "");
  EXPECT_EQ(user_only.auth_header(), basic("bo:pw"));
  WebDavClient none("https://h", "u", "");
  EXPECT_EQ(none.auth_header(), basic("u:"));
  EXPECT_EQ(*webdav::webdav_remote_identity(embedded), "https://h/dav\nal");
}

class WebdavPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoints::Endpoints e;
    e.webdav_request_timeout = 400ms;
    e.connect_timeout = 2s;
    e.transfer_idle_timeout = 400ms;
    endpoints::set(e);
  }
  void TearDown() override { endpoints::reset(); }

  WebdavPeer peer_;
};

TEST_F(WebdavPeerTest, AFreshClientMakesEachFolderOnceThenOnlyPuts) {
  WebDavClient client(peer_.base_url(), peer_.user(), peer_.password());
  ASSERT_TRUE(webdav::put(client, "a/b/c.md", "c"));
  // The base exists and answers its PROPFIND; a and a/b do not and are made.
  EXPECT_EQ(peer_.log(), (std::vector<std::string>{"PROPFIND /dav/", "PROPFIND /dav/a/", "MKCOL /dav/a/",
                                                   "PROPFIND /dav/a/b/", "MKCOL /dav/a/b/", "PUT /dav/a/b/c.md"}));
  peer_.clear_log();
  ASSERT_TRUE(webdav::put(client, "a/b/d.md", "d"));
  ASSERT_TRUE(webdav::put(client, "top.md", "t"));
  EXPECT_EQ(peer_.log(), (std::vector<std::string>{"PUT /dav/a/b/d.md", "PUT /dav/top.md"}));
  EXPECT_EQ(peer_.file("a/b/c.md"), "c");

  // A folder that exists answers its PROPFIND once, then is never asked again.
  peer_.add_folder("x/y");
  WebDavClient fresh(peer_.base_url(), peer_.user(), peer_.password());
  peer_.clear_log();
  ASSERT_TRUE(webdav::ensure_dir(fresh, "/x/y/"));
  ASSERT_TRUE(webdav::ensure_dir(fresh, "x\\y"));
  EXPECT_EQ(peer_.log(), (std::vector<std::string>{"PROPFIND /dav/", "PROPFIND /dav/x/", "PROPFIND /dav/x/y/"}));
}

TEST_F(WebdavPeerTest, AFailedFolderStepSendsNoContent) {
  WebDavClient client(peer_.base_url(), peer_.user(), peer_.password());
  for (int status : {404, 201, 404, 403}) peer_.http().enqueue(ScriptedResponse{status});
  auto got = webdav::put(client, "a/b.md", "x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "创建远程目录 a 失败 (HTTP 403 Forbidden)");
  EXPECT_EQ(peer_.http().requests().size(), 4u);
  EXPECT_TRUE(client.knows_dir(""));
  EXPECT_FALSE(client.knows_dir("a"));
}

TEST_F(WebdavPeerTest, BadAddressesSendNothing) {
  for (std::string_view base : {"ftp://127.0.0.1/dav", "http://127.0.0.1/dav?x=1", "::"}) {
    WebDavClient client(base, "u", "p");
    EXPECT_FALSE(webdav::put(client, "a/b.md", "x"));
    EXPECT_FALSE(webdav::get(client, "a.md"));
    EXPECT_FALSE(webdav::remove(client, "a.md"));
    EXPECT_FALSE(webdav::propfind(client, ""));
  }
  WebDavClient client(peer_.base_url(), "u", "p");
  EXPECT_EQ(webdav::get(client, "a/../b").error().text, "WebDAV 路径包含非法目录");
  EXPECT_TRUE(peer_.http().requests().empty());
}

TEST_F(WebdavPeerTest, StatusesAndTransportFailuresGiveOneTextEach) {
  WebDavClient client(peer_.base_url(), peer_.user(), peer_.password());
  peer_.add_file("f.md", std::string(1000, 'x'));
  struct Case {
    ScriptedResponse script;
    std::function<std::string()> run;
    std::string_view want;
  };
  auto get = [&] { auto r = webdav::get(client, "f.md"); return r ? *r : r.error().text; };
  auto put = [&] { auto r = webdav::put(client, "f.md", "y"); return r ? std::string("ok") : r.error().text; };
  auto del = [&] { auto r = webdav::remove(client, "f.md"); return r ? std::string("ok") : r.error().text; };
  auto list = [&] { auto r = webdav::propfind(client, ""); return r ? std::string("ok") : r.error().text; };
  ScriptedResponse cut{200};
  cut.body = "abc";
  cut.content_length = 1000;
  ScriptedResponse stalled{200};
  stalled.body = std::string(100, 'x');
  stalled.stall_at = 10;
  stalled.stall = 3s;
  ScriptedResponse silent{200};
  silent.delay = 3s;
  ScriptedResponse moved{301, {{"Location", "http://127.0.0.1:1/elsewhere"}}};
  const Case cases[] = {
      {ScriptedResponse{503}, put, "上传失败 (HTTP 503 Service Unavailable)"},
      {ScriptedResponse{599}, get, "下载失败 (HTTP 599 <unknown status code>)"},
      {ScriptedResponse{500}, del, "删除失败 (HTTP 500 Internal Server Error)"},
      {ScriptedResponse{404}, del, "ok"},
      {ScriptedResponse{207, {}, "<D:multistatus xmlns:D=\"DAV:\"/>"}, list,
       "WebDAV 返回的不是完整目录响应，请检查服务地址"},
      {moved, get, "下载失败 (HTTP 301 Moved Permanently)"},
      {cut, get, "读取响应失败: error reading response body: body cut short"},
      {stalled, get, "读取响应失败: error reading response body: operation timed out"},
      {silent, get, "下载失败: error sending request: operation timed out"},
      {silent, list, "PROPFIND 失败: error sending request: operation timed out"},
      {silent, del, "删除失败: error sending request: operation timed out"},
  };
  for (const Case& c : cases) {
    const std::size_t before = peer_.http().requests().size();
    peer_.http().enqueue(c.script);
    EXPECT_EQ(c.run(), c.want);
    EXPECT_EQ(peer_.http().requests().size(), before + 1) << c.want;
  }
  EXPECT_EQ(webdav::get(client, "f.md", 999).error(),
            (StoreError{StoreErrorKind::kTooLarge, "读取响应失败: response body too large"}));
  EXPECT_EQ(webdav::get(client, "f.md", 1000)->size(), 1000u);
  WebDavClient refused("http://127.0.0.1:1/dav", "u", "p");
  EXPECT_EQ(webdav::get(refused, "a").error().text, "下载失败: error sending request");
}

TEST_F(WebdavPeerTest, LockedAndFolderBeingMadeAnswersAreSentAgainBriefly) {
  WebDavClient client(peer_.base_url(), peer_.user(), peer_.password());
  ASSERT_TRUE(webdav::ensure_dir(client, "a"));
  std::atomic<int> locked_puts{2}, conflicted_mkcols{1};
  std::atomic<bool> deletes_locked{true};
  peer_.set_interceptor([&](const std::string& method, const std::string& path) -> std::optional<ScriptedResponse> {
    if (method == "PUT" && locked_puts.fetch_sub(1) > 0) return ScriptedResponse{423};
    if (method == "MKCOL" && path == "b" && conflicted_mkcols.fetch_sub(1) > 0) return ScriptedResponse{409};
    if (method == "DELETE" && deletes_locked) return ScriptedResponse{423};
    return std::nullopt;
  });
  peer_.clear_log();
  ASSERT_TRUE(webdav::put(client, "a/x.md", "x"));
  EXPECT_EQ(peer_.log(), std::vector<std::string>(3, "PUT /dav/a/x.md"));
  EXPECT_EQ(peer_.file("a/x.md"), "x");
  peer_.clear_log();
  ASSERT_TRUE(webdav::ensure_dir(client, "b"));
  EXPECT_EQ(peer_.log(), (std::vector<std::string>{"PROPFIND /dav/b/", "MKCOL /dav/b/", "MKCOL /dav/b/"}));

  // Locked for good: a bounded number of attempts, then the answer stands.
  peer_.clear_log();
  const auto started = std::chrono::steady_clock::now();
  auto gone = webdav::remove(client, "a/x.md");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "删除失败 (HTTP 423 Locked)");
  EXPECT_EQ(peer_.log().size(), webdav::kRetryPauses.size() + 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// Threads whose uploads collided retry after pauses of their own: the times
// from a thread's first attempt to its last differ by far more than the
// scheduling noise of identical pauses would.
TEST_F(WebdavPeerTest, RetriesOfCollidingUploadsDoNotRunInStep) {
  WebDavClient client(peer_.base_url(), peer_.user(), peer_.password());
  ASSERT_TRUE(webdav::ensure_dir(client, "a"));
  constexpr int kThreads = 12;
  std::mutex mutex;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> seen;
  peer_.set_interceptor([&](const std::string& method, const std::string& path) -> std::optional<ScriptedResponse> {
    if (method != "PUT") return std::nullopt;
    std::lock_guard lock(mutex);
    auto& times = seen[path];
    times.push_back(std::chrono::steady_clock::now());
    if (times.size() <= webdav::kRetryPauses.size()) return ScriptedResponse{423};
    return std::nullopt;
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { ok += webdav::put(client, "a/t" + std::to_string(i) + ".md", "t").has_value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kThreads);
  std::vector<double> spans;
  for (const auto& [path, times] : seen) {
    ASSERT_EQ(times.size(), webdav::kRetryPauses.size() + 1) << path;
    spans.push_back(std::chrono::duration<double, std::milli>(times.back() - times.front()).count());
  }
  const auto [shortest, longest] = std::minmax_element(spans.begin(), spans.end());
  EXPECT_GT(*longest - *shortest, 100.0) << "the retries ran in step";
  EXPECT_LT(*longest, 1600.0 + 1000.0) << "the pauses keep their bound";
  for (std::size_t attempt = 0; attempt < webdav::kRetryPauses.size(); ++attempt) {
    const auto pause = webdav::retry_pause(attempt);
    EXPECT_GE(pause, webdav::kRetryPauses[attempt] / 2);
    EXPECT_LE(pause, webdav::kRetryPauses[attempt]);
  }
}

TEST_F(WebdavPeerTest, UploadsThatNeedOneFolderAtOnceMakeItWithOneRequest) {
  WebDavClient client(peer_.base_url(), peer_.user(), peer_.password());
  ASSERT_TRUE(webdav::ensure_dir(client, ""));
  peer_.set_interceptor([&](const std::string& method, const std::string& path) -> std::optional<ScriptedResponse> {
    if (method != "MKCOL") return std::nullopt;
    peer_.add_folder(path);
    ScriptedResponse slow{201};
    slow.delay = 300ms;  // every upload thread asks while the first request is under way
    return slow;
  });
  peer_.clear_log();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { ok += webdav::put(client, "f/g/t" + std::to_string(i) + ".md", "t").has_value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  const auto log = peer_.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "MKCOL /dav/f/"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "MKCOL /dav/f/g/"), 1);
  EXPECT_EQ(log.size(), 8u);  // PROPFIND and MKCOL of f and of f/g, four PUTs
}

}  // namespace
