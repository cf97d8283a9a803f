/*
 * Runs the Baidu store calls against a local peer and checks results, error texts and the number
 * of requests sent. Uploads pass through precreate, block uploads and create; downloads list the
 * parent folder for a file id, ask filemetas for a link and then fetch the body, resuming where
 * they can. Most tests plant a fault for one step and check whether it ends the call, is retried
 * or makes it start over. The client keeps file ids, known folders and the upload host between
 * calls, so earlier steps in a test shape the later ones. Waits are shortened by the peer's
 * settings except where one test uses real time.
 */
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/baidu_peer.h"
#include "sync/baidu/client.h"
#include "sync/baidu/download.h"
#include "sync/baidu/listing.h"
#include "sync/baidu/upload.h"

namespace {

using quillora::sync::StoreError;
using quillora::sync::StoreErrorKind;
using namespace std::chrono_literals;
using namespace quillora::sync::baidu;
using quillora::Json;
using quillora::testing::BaiduPeer;
using quillora::testing::RecordedRequest;
using quillora::testing::ScriptedResponse;

// Answers the first `n` requests of `method` with `reply`.
BaiduPeer::Fault fail_first(std::string method, int n, ScriptedResponse reply) {
  // The counter is shared because the lambda may be copied, and all copies must count down
  // together. fetch_sub returns the old value: with n = 1 the first matching request sees 1 and
  // gets the reply, the next sees 0 and passes. Other methods do not use up the count.
  auto left = std::make_shared<std::atomic<int>>(n);
  return [=](const std::string& m, const RecordedRequest&) -> std::optional<ScriptedResponse> {
    if (m == method && left->fetch_sub(1) > 0) return reply;
    return std::nullopt;
  };
}

ScriptedResponse json_body(const Json& j, int status = 200) { return {.status = status, .body = j.dump()}; }

class BaiduStore : public ::testing::Test {
 protected:
  // The order matters: the client takes its settings from the peer and must be destroyed before
  // it.
  BaiduPeer peer;
  BaiduClient client{"token-1", peer.settings()};
};

TEST_F(BaiduStore, ListingPagesCachesAndRefusesWhatIsNotAFolderPage) {
  peer.add_folder("/apps/Quillora/sync-v3/周报 2024");
  peer.add_file("/apps/Quillora/sync-v3/周报 2024/a.md", "abc");
  peer.add_folder("/apps/Quillora/sync-v3/周报 2024/sub");
  auto page = list_dir(client, "/apps/Quillora/sync-v3/周报 2024", 0, 1000);
  ASSERT_TRUE(page) << page.error().text;
  ASSERT_EQ(page->size(), 2u);
  // Listing a folder remembers the id and size of each file in it, here 3 bytes for "abc", which
  // later spares a download the lookup. Folders get no entry.
  EXPECT_EQ(client.file_id("/apps/Quillora/sync-v3/周报 2024/a.md"),
            std::make_pair(*peer.fs_id("/apps/Quillora/sync-v3/周报 2024/a.md"), std::int64_t{3}));
  EXPECT_FALSE(client.file_id("/apps/Quillora/sync-v3/周报 2024/sub"));
  const std::string target = peer.api().requests().back().target;
  EXPECT_NE(target.find("&dir=%2Fapps%2FQuillora%2Fsync-v3%2F%E5%91%A8%E6%8A%A5%202024&start=0&limit=1000"),
            std::string::npos);
  // Start 1 with limit 1 selects the second of the two entries, so the offset counts entries and
  // not pages.
  EXPECT_EQ(list_dir(client, "/apps/Quillora/sync-v3/周报 2024", 1, 1)->size(), 1u);

  EXPECT_EQ(list_dir(client, "/nope", 0, 1).error().text, "百度列出目录 /nope: 文件或目录不存在 (errno=-9)");
  // Replies that trying again would not change: each ends the call after one request with its own
  // text. A reply with errno 0 but no list is an error too, because reading it as an empty folder
  // could make every file in it look deleted.
  const std::pair<ScriptedResponse, std::string> finals[] = {
      {{.status = 404, .body = "{}"}, "百度目录服务响应异常（状态码 404，尚未确认文件状态）"},
      {{.status = 401}, "列出目录失败 (HTTP 401 Unauthorized)"},
      {{.status = 499}, "列出目录失败 (HTTP 499 <unknown status code>)"},
      {json_body({{"errno", 0}}), "百度列表响应缺少文件清单，未视为空目录"},
      {{.status = 200, .body = "<html>"}, "解析列表响应失败: expected value at line 1 column 1"},
  };
  for (const auto& [reply, text] : finals) {
    const std::size_t before = peer.count("list");
    peer.set_fault(fail_first("list", 1, reply));
    const StoreError error = list_dir(client, "/apps", 0, 1).error();
    EXPECT_EQ(error.text, text);
    EXPECT_EQ(peer.count("list"), before + 1) << text;  // never retried
    // The listing service's own 404 does not say the folder is missing.
    EXPECT_EQ(error.kind, reply.status == 401 ? StoreErrorKind::kAuth : StoreErrorKind::kOther) << text;
  }
}

TEST_F(BaiduStore, ListingRetriesFourTimesWithBackoff) {
  // Four failures use up all four attempts, so the call ends with the last status.
  peer.set_fault(fail_first("list", 4, {.status = 503}));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(list_dir(client, "/", 0, 1).error().text, "列出目录失败: HTTP 503 Service Unavailable");
  EXPECT_EQ(peer.count("list"), 4u);
  // There are three waits between four attempts. The real 400, 800 and 1600 ms are divided by 100
  // here.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 28ms);  // 4 + 8 + 16 ms scaled
  // Status 429 is retried like a server error: the second request gets the normal answer.
  peer.set_fault(fail_first("list", 1, {.status = 429}));
  EXPECT_TRUE(list_dir(client, "/", 0, 1));
}

TEST(BaiduFrameTiming, BackoffWaitsReal400And800Ms) {
  BaiduPeer peer;
  // Scale 1 keeps the real delays. Two failures wait 400 + 800 = 1200 ms, and the third request
  // succeeds.
  BaiduClient client{"token-1", peer.settings(1)};
  peer.set_fault(fail_first("list", 2, {.status = 500}));
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(list_dir(client, "/", 0, 1));
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 1200ms);
  EXPECT_LT(took, 3000ms);
}

TEST_F(BaiduStore, FoldersAreProbedCreatedConfirmedAndCached) {
  ASSERT_TRUE(ensure_app_dir(client, "notes/2024"));
  EXPECT_TRUE(peer.has_folder("/apps/Quillora/sync-v3/notes/2024"));
  // One create for each of the four levels below /apps: Quillora, sync-v3, notes and 2024.
  EXPECT_EQ(peer.count("create"), 4u);
  const std::size_t requests = peer.log().size();
  // Doubled and trailing slashes are ignored, so this is the same folder, and the cache answers
  // without any request.
  ASSERT_TRUE(ensure_app_dir(client, "notes//2024/"));
  EXPECT_EQ(peer.log().size(), requests);

  peer.add_folder("/apps/Quillora/sync-v3/there");
  // The probe by listing finds the folder, so no create follows and the count stays at 4.
  ASSERT_TRUE(create_dir(client, "/apps/Quillora/sync-v3/there"));
  EXPECT_EQ(peer.count("create"), 4u);

  // "Already exists" counts as made once the confirming listing finds it;
  // without the folder the confirmation's text is the result.
  peer.set_fault([&](const std::string& m, const RecordedRequest&) -> std::optional<ScriptedResponse> {
    if (m != "create") return std::nullopt;
    // The folder appears while the create is under way, as if another device had made it first.
    peer.add_folder("/apps/Quillora/sync-v3/x");
    return json_body({{"errno", -8}});
  });
  EXPECT_TRUE(create_dir(client, "/apps/Quillora/sync-v3/x"));
  peer.set_fault(fail_first("create", 1, json_body({{"errno", 10}})));
  EXPECT_EQ(create_dir(client, "/apps/Quillora/sync-v3/y").error(),
            "百度列出目录 /apps/Quillora/sync-v3/y: 文件或目录不存在 (errno=-9)");
}

TEST_F(BaiduStore, FolderFailures) {
  const std::pair<ScriptedResponse, std::string> cases[] = {
      {json_body({{"errno", -7}}), "创建百度目录 /apps/Quillora/sync-v3/bad: 文件名不合法 (errno=-7)"},
      {{.status = 200, .body = "oops"}, "创建百度目录响应无效"},
      {{.status = 403}, "创建百度目录失败 (HTTP 403 Forbidden)"},
  };
  // Creates the application root up front, so that the faults below meet the create under test and
  // not that of a parent.
  ASSERT_TRUE(ensure_app_dir(client, ""));
  for (const auto& [reply, text] : cases) {
    peer.set_fault(fail_first("create", 1, reply));
    EXPECT_EQ(create_dir(client, "/apps/Quillora/sync-v3/bad"), std::unexpected(text));
  }
  // A create is retried on a server error like a listing, so four failures are needed to end it.
  peer.set_fault(fail_first("create", 4, {.status = 500}));
  EXPECT_EQ(create_dir(client, "/apps/Quillora/sync-v3/bad").error(),
            "创建百度目录失败: HTTP 500 Internal Server Error");
  // A 404 from the service itself does not show that the folder is missing. The call therefore
  // fails without sending a create, which the unchanged count confirms.
  peer.set_fault(fail_first("list", 1, {.status = 404}));
  const std::size_t creates = peer.count("create");
  EXPECT_EQ(create_dir(client, "/apps/Quillora/sync-v3/other").error(),
            "百度目录服务响应异常（状态码 404，尚未确认文件状态）");
  EXPECT_EQ(peer.count("create"), creates);
  peer.set_fault({});
  // Levels are handled from left to right, so "a" already exists when ".." is refused.
  EXPECT_EQ(ensure_app_dir(client, "a/../b").error(), "百度目录路径无效");
  EXPECT_TRUE(peer.has_folder("/apps/Quillora/sync-v3/a"));
  EXPECT_EQ(ensure_app_dir(client, "C:").error(), "百度目录路径无效");
}

TEST_F(BaiduStore, UploadsBlocksAndDownloadsThemBack) {
  // One byte more than a block, the smallest content that needs two of them.
  const std::string big(kBlockSize + 1, 'x');
  const std::pair<std::string, std::string> files[] = {
      {"empty.md", ""}, {"notes\\2024\\one.md", std::string(kBlockSize, 'a')}, {"notes/two.md", big}};
  for (const auto& [rel, data] : files) {
    auto up = upload(client, rel, data);
    ASSERT_TRUE(up) << rel << ": " << up.error();
    auto down = download(client, rel);
    ASSERT_TRUE(down) << rel << ": " << down.error().text;
    EXPECT_EQ(*down, data) << rel;
  }
  EXPECT_EQ(peer.file("/apps/Quillora/sync-v3/notes/2024/one.md")->size(), kBlockSize);
  EXPECT_EQ(peer.count("upload"), 3u);  // 0 + 1 + 2 blocks
  // The upload host is looked up once, and the client keeps the answer for the uploads that
  // follow.
  EXPECT_EQ(peer.count("locateupload"), 1u);
  const auto blocks = peer.upload_host().requests();
  // Blocks are numbered from 0, so the last one sent is number 1 and carries the single extra
  // byte.
  EXPECT_NE(blocks.back().target.find("&partseq=1&content_type=5"), std::string::npos);
  EXPECT_NE(blocks.back().body.find("filename=\"part-1.bin\""), std::string::npos);

  // The same bytes again: the service holds them, nothing is sent.
  const std::size_t sent = peer.count("upload");
  // Precreate tells the client that the service already holds these bytes, so no block is sent.
  ASSERT_TRUE(upload(client, "notes/two.md", big));
  EXPECT_EQ(peer.count("upload"), sent);
  // The upload drops the id that the earlier download had cached; a later download has to look the
  // file up again and cannot fetch by an outdated id.
  EXPECT_FALSE(client.file_id("/apps/Quillora/sync-v3/notes/two.md"));
}

TEST_F(BaiduStore, UploadFailuresAndTheLocateRule) {
  // The lookup of an upload host is only a help: when all four attempts fail, the upload goes on
  // with the default address.
  peer.set_fault(fail_first("locateupload", 4, {.status = 500}));
  ASSERT_TRUE(upload(client, "a.md", "1"));
  EXPECT_EQ(client.upload_url(), client.default_upload_url());
  // This answer is more than a bare host and port, so it is ignored and the default address stays
  // in use.
  peer.set_fault(fail_first("locateupload", 1, json_body({{"host", "127.0.0.1:1/evil?x="}})));
  ASSERT_TRUE(upload(client, "a.md", "2"));
  EXPECT_EQ(client.upload_url(), client.default_upload_url());

  // Each case breaks one step of an upload, and the text names the step and, for a block, its
  // number. A PCS error code or a missing block digest fails the upload even though the HTTP
  // status is 200.
  const std::pair<std::pair<std::string, ScriptedResponse>, std::string> cases[] = {
      {{"precreate", json_body({{"errno", -7}})}, "预创建失败: 文件名不合法 (errno=-7)"},
      {{"precreate", {.status = 400}}, "预创建失败 (HTTP 400 Bad Request)"},
      {{"upload", json_body(Json::object())}, "上传分片 0 未返回确认标识"},
      {{"upload", json_body({{"error_code", 7}})}, "上传分片 0 失败（PCS 状态码 7）"},
      {{"upload", {.status = 404}}, "上传分片 0 失败 (HTTP 404 Not Found)"},
      {{"upload", {.status = 200, .body = "no"}}, "上传分片 0 响应无效"},
      {{"create", json_body({{"errno", -8}})}, "创建文件失败: 文件或目录已存在 (errno=-8)"},
      {{"create", {.status = 502}}, "创建文件失败 (HTTP 502 Bad Gateway)"},
  };
  for (const auto& [fault, text] : cases) {
    // Zero marks the 502 case. That status is retried, so the fault has to last for four attempts,
    // and the expected text is the one for used-up retries, with a colon in place of the brackets.
    const int times = fault.second.status == 502 ? 0 : 1;
    peer.set_fault(fail_first(fault.first, times == 0 ? 4 : 1, fault.second));
    const std::string expected = times == 0 ? "创建文件失败: HTTP 502 Bad Gateway" : text;
    EXPECT_EQ(upload(client, "b.md", "x").error(), expected);
  }
  peer.set_fault({});
  // The path is checked on both ways in, and a relative path that climbs out of the folder is
  // refused.
  EXPECT_EQ(upload(client, "../x.md", "x").error(), "百度目录路径无效");
  EXPECT_EQ(download(client, "../x.md").error().text, "百度目录路径无效");
}

TEST_F(BaiduStore, AnUploadCutShortIsStartedAgainByTheNextOne) {
  // Two full blocks and 10 bytes make three blocks. The first is accepted and every later block
  // request is dropped, so the retries for block 1 fail as well.
  const std::string data(2 * kBlockSize + 10, 'z');
  peer.set_fault(
      [calls = std::make_shared<std::atomic<int>>(0)](const std::string& m, const RecordedRequest&)
          -> std::optional<ScriptedResponse> {
        if (m == "upload" && (*calls)++ >= 1) return ScriptedResponse{.drop_connection = true};
        return std::nullopt;
      });
  EXPECT_TRUE(upload(client, "cut.md", data).error().text.starts_with("上传分片 1 失败: "));
  // The file comes into being with the final create, which is not reached, so no partial file
  // shows up.
  EXPECT_FALSE(peer.file("/apps/Quillora/sync-v3/cut.md"));
  peer.set_fault({});
  ASSERT_TRUE(upload(client, "cut.md", data));
  EXPECT_EQ(peer.file("/apps/Quillora/sync-v3/cut.md"), data);
}

TEST_F(BaiduStore, RedirectsStayOnHttps) {
  peer.add_file("/apps/Quillora/sync-v3/r.md", "abc");
  // A server without TLS, used as the target of a redirect that must not be followed.
  quillora::testing::HttpPeer plain([](const RecordedRequest&) { return ScriptedResponse{.body = "abc"}; });
  peer.set_fault([&](const std::string& m, const RecordedRequest&) -> std::optional<ScriptedResponse> {
    if (m == "get") return ScriptedResponse{.status = 302, .headers = {{"Location", plain.url("/file")}}};
    return std::nullopt;
  });
  // Each link gets three requests without progress, and the file information is fetched three
  // times before the download gives up.
  EXPECT_EQ(download(client, "r.md").error().text,
            "下载链路暂时不可用 [r.md]：下载失败: redirect not allowed（已请求 3 次，连续 3 次无进展）"
            "（已重新获取文件信息 3 次）");
  // The refusal comes before anything is sent, so the plain server has seen no request and no
  // token.
  EXPECT_TRUE(plain.requests().empty());
  // Ten redirects in a row: the tenth fails the request.
  const std::size_t lists = peer.count("list");
  peer.set_fault([&](const std::string& m, const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    // The redirect leads back to the same address and would never end by itself.
    if (m == "list") return ScriptedResponse{.status = 302, .headers = {{"Location", peer.api().url(r.target)}}};
    return std::nullopt;
  });
  EXPECT_EQ(list_dir(client, "/", 0, 1).error().text, "列出目录失败: 请求发送失败: too many redirects");
  // Each of the four attempts sends ten requests before it fails, which makes 40.
  EXPECT_EQ(peer.count("list"), lists + 4u * 10u);
}

TEST_F(BaiduStore, DownloadResumesAndChecksRanges) {
  const std::string data(100'000, 'q');
  peer.add_file("/apps/Quillora/sync-v3/d.md", data);
  // The body is cut after its full length was announced: the next request resumes.
  peer.set_fault(fail_first("get", 1, {.status = 200, .body = data.substr(0, 40'000), .content_length = data.size()}));
  auto down = download(client, "d.md");
  ASSERT_TRUE(down) << down.error().text;
  EXPECT_EQ(*down, data);
  auto gets = peer.download_host().requests();
  // The second request starts at the first byte still missing and keeps the 40,000 already
  // received.
  EXPECT_EQ(gets.back().header("Range"), "bytes=40000-");
  // Asking for no compression keeps the offsets in the range equal to offsets in the file.
  EXPECT_EQ(gets.back().header("Accept-Encoding"), "identity");

  // A 200 to a range restarts the buffer.
  auto calls = std::make_shared<std::atomic<int>>(0);
  peer.set_fault([&, calls](const std::string& m, const RecordedRequest&) -> std::optional<ScriptedResponse> {
    if (m != "get") return std::nullopt;
    const int n = (*calls)++;
    // The first reply leaves 10 bytes in the buffer. The second ignores the range and sends the
    // whole file, so appending it would give 100,010 bytes.
    if (n == 0) return ScriptedResponse{.status = 200, .body = data.substr(0, 10), .content_length = data.size()};
    if (n == 1) return ScriptedResponse{.status = 200, .body = data};
    return std::nullopt;
  });
  EXPECT_EQ(download(client, "d.md").value_or(""), data);

  // A wrong Content-Range fails the link; three links fail the download.
  peer.set_fault([&](const std::string& m, const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (m != "get") return std::nullopt;
    if (!r.header("Range")) return ScriptedResponse{.status = 200, .body = data.substr(0, 10), .content_length = data.size()};
    // The offset is right, but the total says 100001 while the file has 100000 bytes. Joining the
    // parts could mix two versions of a file, so the link is dropped.
    return ScriptedResponse{.status = 206, .headers = {{"Content-Range", "bytes 10-99999/100001"}}, .body = data.substr(10)};
  });
  EXPECT_EQ(download(client, "d.md").error().text, "下载链路暂时不可用 [d.md]：下载续传范围校验失败（已重新获取文件信息 3 次）");
}

TEST_F(BaiduStore, DownloadFailuresEndEarlyOrAfterThreeLinks) {
  // The parent folder is listed to find the file, so a missing parent gives the listing's text,
  // still with the not-found kind.
  EXPECT_EQ(download(client, "gone/missing.md").error(),
            (StoreError{StoreErrorKind::kNotFound, "百度列出目录 /apps/Quillora/sync-v3/gone: 文件或目录不存在 (errno=-9)"}));
  peer.add_folder("/apps/Quillora/sync-v3");
  // Here the folder exists and its listing does not name the file. That settles the matter, and no
  // file information is requested.
  EXPECT_EQ(download(client, "missing.md").error(), (StoreError{StoreErrorKind::kNotFound, "远程文件不存在: missing.md"}));
  EXPECT_EQ(peer.count("filemetas"), 0u);

  peer.add_file("/apps/Quillora/sync-v3/f.md", "hello");
  // A refused token ends the download at once, since new links cannot help; the auth kind lets the
  // caller renew the token.
  peer.set_fault(fail_first("filemetas", 1, {.status = 401}));
  EXPECT_EQ(download(client, "f.md").error(),
            (StoreError{StoreErrorKind::kAuth, "获取文件信息失败 (HTTP 401 Unauthorized)"}));

  // A stale cached id: errno 31066, the cache entry goes, the next attempt lists again.
  client.set_file_id("/apps/Quillora/sync-v3/f.md", 99999, 5);
  peer.set_fault({});
  EXPECT_EQ(download(client, "f.md").value_or(""), "hello");

  // Three body requests without bytes exhaust a link.
  peer.set_fault(fail_first("get", 100, {.status = 200, .body = "", .content_length = 5}));
  EXPECT_EQ(download(client, "f.md").error().text,
            "下载链路暂时不可用 [f.md]：读取下载内容失败: error reading response body: body cut short（已接收 0/5 字节）"
            "（已请求 3 次，连续 3 次无进展）（已重新获取文件信息 3 次）");

  peer.set_fault({});
  // A link that is not HTTPS is treated as no link at all, because the token would travel with the
  // request.
  peer.dlink_scheme = "http";
  EXPECT_EQ(download(client, "f.md").error().text, "下载链路暂时不可用 [f.md]：无法获取下载链接（已重新获取文件信息 3 次）");
  peer.dlink_scheme = "https";
  // A redirect that stays on HTTPS is followed to the content.
  peer.dlink_redirects = true;
  EXPECT_EQ(download(client, "f.md").value_or(""), "hello");
}

TEST_F(BaiduStore, TheTokenGoesOnlyToHostsOfTheStoresDomains) {
  BaiduSettings settings = peer.settings();
  // Only the numeric address is allowed here, so "localhost" counts as foreign although it reaches
  // the same machine.
  settings.token_domains = {"127.0.0.1"};
  BaiduClient strict{"token-1", settings};
  peer.add_file("/apps/Quillora/sync-v3/t.md", "through the api");
  // The foreign host is the peer's content host under another name; it would serve a planted body.
  const std::string foreign_link = fmt::format("https://localhost:{}/file/1", peer.content_host().port());
  const auto foreign = [&](int links) {
    // The counter is made once per fault and shared by its copies; it limits how many filemetas
    // replies carry the foreign link.
    return [&, left = std::make_shared<std::atomic<int>>(links)](
               const std::string& m, const RecordedRequest&) -> std::optional<ScriptedResponse> {
      if (m == "content") return ScriptedResponse{.body = "planted"};
      if (m != "filemetas" || left->fetch_sub(1) <= 0) return std::nullopt;
      return json_body(
          {{"errno", 0}, {"list", Json::array({Json{{"fs_id", 1}, {"filename", "t.md"}, {"isdir", 0}, {"size", 7}, {"dlink", foreign_link}}})}});
    };
  };

  // The first link names a foreign host: refused unsent, the next attempt asks the API again.
  peer.set_fault(foreign(1));
  EXPECT_EQ(download(strict, "t.md").value_or(""), "through the api");
  // One request for the foreign link and one for the good one.
  EXPECT_EQ(peer.count("filemetas"), 2u);
  EXPECT_EQ(peer.count("content"), 0u);

  peer.set_fault(foreign(100));
  EXPECT_EQ(download(strict, "t.md").error().text,
            "下载链路暂时不可用 [t.md]：下载链接不在百度网盘的域名内，已拒绝（已重新获取文件信息 3 次）");
  EXPECT_EQ(peer.count("content"), 0u);
  // The host itself saw nothing either, so the refusal happened before a connection carried the
  // token.
  EXPECT_TRUE(peer.content_host().requests().empty());

  // A located upload host outside the domains keeps the default address.
  peer.set_fault({});
  ASSERT_TRUE(upload(strict, "u.md", "up"));
  EXPECT_EQ(strict.upload_url(), strict.default_upload_url());

  // A host passes if it equals a listed domain or ends with a dot and that domain, in any letter
  // case. This is why "evilbaidu.com" fails. Plain HTTP, addresses with a user part and the IPv6
  // address are refused as well.
  const std::pair<std::string_view, bool> hosts[] = {
      {"https://d.pcs.baidu.com/file/1?sign=s", true}, {"https://ALLALL01.BaiduPCS.com/f", true},
      {"https://baidu.com/f", true},                   {"https://evilbaidu.com/f", false},
      {"https://baidu.com.evil.net/f", false},         {"https://user@evil.net@d.pcs.baidu.com/f", false},
      {"http://d.pcs.baidu.com/f", false},             {"https://[::1]/f", false},
  };
  for (const auto& [address, allowed] : hosts) {
    EXPECT_EQ(token_host_allowed(BaiduSettings{}, address), allowed) << address;
  }
}

TEST_F(BaiduStore, StopEndsAStalledDownloadAtOnce) {
  peer.add_file("/apps/Quillora/sync-v3/s.md", "abc");
  // The reply stalls for far longer than any stop may take to end it.
  peer.set_fault(fail_first("get", 1, {.status = 200, .body = "abc", .delay = 30s}));
  std::stop_source stop;
  // Written by the stopping thread and read by this one, hence atomic; a plain tick count is
  // stored in place of a time point.
  std::atomic<std::chrono::steady_clock::rep> stopped_at{0};
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
    stop.request_stop();
  });
  auto down = download(client, "s.md", nullptr, stop.get_token());
  const auto ended = std::chrono::steady_clock::now().time_since_epoch().count();
  EXPECT_FALSE(down);
  // Measured from the stop and not from the start: a download that ignored it would go on for
  // nearly 30 s.
  EXPECT_LT(std::chrono::steady_clock::duration(ended - stopped_at), 5s);
}

TEST_F(BaiduStore, AccountIdentity) {
  EXPECT_EQ(account_identity(client).value_or(""), "424242\n/apps/Quillora/sync-v3/");
  // Success without an account number is an error, because an identity made from the folder alone
  // would be the same for different accounts.
  peer.set_fault(fail_first("uinfo", 1, json_body({{"errno", 0}})));
  EXPECT_EQ(account_identity(client).error(), "百度账号响应缺少身份");
  // The peer does not know this token, so its errno text is passed on as the result.
  BaiduClient stale{"old", peer.settings()};
  EXPECT_EQ(account_identity(stale).error(), "Token 已过期或无效，请重新授权 (errno=110)");
}

}  // namespace
