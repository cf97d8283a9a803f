/*
 * Pins the pure helpers that the Baidu calls are built from, without a server. They cover the
 * mapping of errno values to texts and error kinds, retry delays, path rules, URL encoding, the
 * choice of blocks to upload and the checks on ranges and hosts. Most tests walk a table of inputs
 * and expected results and print the failing input. The one test with threads checks that a wait
 * can be cut short.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "core/http.h"
#include "sync/baidu/client.h"
#include "sync/baidu/query.h"
#include "sync/baidu/upload.h"

namespace {

using quillora::sync::StoreError;
using quillora::sync::StoreErrorKind;
using namespace quillora::sync::baidu;
using quillora::Json;
using std::chrono::milliseconds;

TEST(BaiduFrame, ErrnoTexts) {
  // Zero means success, so there is no message at all, which callers can tell apart from an empty
  // text.
  EXPECT_EQ(baidu_errno_message(0), std::nullopt);
  const std::pair<std::int64_t, std::string> cases[] = {
      {-7, "文件名不合法 (errno=-7)"},
      {31034, "请求频率过高，请稍后重试 (errno=31034)"},
      {1, "百度 API 错误 (errno=1)"},
      {-9, "文件或目录不存在 (errno=-9)"},
      {10, "文件或目录已存在 (errno=10)"},
      {110, "Token 已过期或无效，请重新授权 (errno=110)"},
      {-3, "认证失败，请重新登录 (errno=-3)"},
      {31190, "空间不足 (errno=31190)"},
      {111, "百度仍有未完成的异步任务，请稍后重试 (errno=111)"},
      {-5, "IP 受限 (errno=-5)"},
      {2, "参数错误 (errno=2)"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(baidu_errno_message(n), text) << n;
}

TEST(BaiduFrame, BackoffDoublesFrom400AndStopsAt6400) {
  // The delay is 400 ms times 2 to the power of attempt - 1, so attempt 3 waits 1600 ms. Attempt 5
  // reaches 6400 ms and later ones stay there; attempt 0 is treated like attempt 1.
  const std::pair<std::uint64_t, int> cases[] = {{0, 400}, {1, 400}, {2, 800}, {3, 1600}, {4, 3200}, {5, 6400}, {9, 6400}};
  for (const auto& [attempt, ms] : cases) EXPECT_EQ(baidu_retry_backoff(attempt), milliseconds(ms)) << attempt;
}

TEST(BaiduFrame, AppPathsAndParents) {
  // Backslashes turn into slashes and leading slashes are dropped before the root is put in front.
  // Inner and trailing slashes stay, so "//x//y/" ends as "x//y/" below the root.
  const std::pair<std::string, std::string> paths[] = {
      {"", "/apps/Quillora/sync-v3/"},          {"/", "/apps/Quillora/sync-v3/"},
      {"\\", "/apps/Quillora/sync-v3/"},        {"\\notes\\a.md", "/apps/Quillora/sync-v3/notes/a.md"},
      {"//x//y/", "/apps/Quillora/sync-v3/x//y/"},
  };
  for (const auto& [rel, abs] : paths) EXPECT_EQ(baidu_app_path(rel), abs) << rel;
  // The parent is the text before the last slash, or "/" when nothing is left of it. A trailing
  // slash therefore only loses itself: "a/b/" gives "a/b".
  const std::pair<std::string, std::string> parents[] = {
      {"/apps/Quillora/sync-v3/a.md", "/apps/Quillora/sync-v3"}, {"/a", "/"}, {"a", "/"}, {"/", "/"}, {"a/b/", "a/b"}};
  for (const auto& [path, parent] : parents) EXPECT_EQ(baidu_parent_dir(path), parent) << path;
  // A segment that is exactly "." or ".." is refused, also when written with backslashes, since it
  // could lead out of the application folder. Dots inside a longer name, as in "a..b" or ".x", are
  // ordinary characters.
  for (std::string bad : {"../x.md", "a/..", "a\\.\\b", "./a"}) {
    EXPECT_EQ(checked_relative(bad).error(), "百度目录路径无效") << bad;
  }
  EXPECT_EQ(checked_relative("notes\\a..b/.x").value_or(""), "notes/a..b/.x");
}

TEST(BaiduFrame, ErrnoKinds) {
  // Callers branch on the kind, not on the text: an auth kind can lead to a token renewal. Unknown
  // codes, and even 0, fall back to kOther.
  const std::pair<std::int64_t, StoreErrorKind> cases[] = {
      {-9, StoreErrorKind::kNotFound}, {6, StoreErrorKind::kNotFound},    {31066, StoreErrorKind::kNotFound},
      {-6, StoreErrorKind::kAuth},     {-3, StoreErrorKind::kAuth},       {-4, StoreErrorKind::kAuth},
      {110, StoreErrorKind::kAuth},    {20016, StoreErrorKind::kAuth},    {20017, StoreErrorKind::kAuth},
      {31045, StoreErrorKind::kAuth},  {-10, StoreErrorKind::kStorageFull}, {31034, StoreErrorKind::kTransient},
      {-8, StoreErrorKind::kOther},    {0, StoreErrorKind::kOther},       {12345, StoreErrorKind::kOther},
  };
  for (const auto& [n, kind] : cases) EXPECT_EQ(baidu_errno_kind(n), kind) << n;
}

TEST(BaiduFrame, TransportCategoriesInOrder) {
  using quillora::http::ErrorKind;
  using quillora::http::HttpError;
  // The address given here carries an access token. The exact comparisons below prove that neither
  // the address nor the token gets into the message.
  const auto text = [](ErrorKind kind, std::string short_text) {
    return baidu_transport_error_message(HttpError(kind, short_text, "https://h/p?access_token=secret"));
  };
  EXPECT_EQ(text(ErrorKind::kTimeout, "error sending request: operation timed out"),
            "请求超时: error sending request: operation timed out");
  EXPECT_EQ(text(ErrorKind::kStalled, "x"), "请求超时: x");
  EXPECT_EQ(text(ErrorKind::kConnect, "error sending request"), "连接失败: error sending request");
  EXPECT_EQ(text(ErrorKind::kTruncated, "body cut short"), "响应读取失败: body cut short");
  EXPECT_EQ(text(ErrorKind::kTooManyRedirects, "too many redirects"), "请求发送失败: too many redirects");
  // When the short text already holds the category's words, the category stands alone instead of
  // being repeated.
  EXPECT_EQ(text(ErrorKind::kSend, "请求发送失败 already"), "请求发送失败");
}

TEST(BaiduFrame, WaitEndsAtOnceOnStop) {
  std::stop_source source;
  const auto begin = std::chrono::steady_clock::now();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(milliseconds(20));
    source.request_stop();
  });
  // A wait that ignored the stop would last the whole minute.
  EXPECT_FALSE(wait_for(milliseconds(60000), source.get_token()));
  // The limit lies far above the 20 ms stop and far below the 60 s wait, so a slow machine does
  // not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(10000));
  // A default token can never be stopped, so the wait runs its full time and reports true.
  EXPECT_TRUE(wait_for(milliseconds(1), {}));
}

TEST(BaiduQuery, EncodingKeepsOnlyUnreservedBytes) {
  // Slashes are encoded as well, because the path travels as one query value. Other text is
  // encoded byte by byte from its UTF-8 form, so one Chinese character becomes three escapes.
  EXPECT_EQ(baidu_query_encode("/apps/Quillora/sync-v3/a b.md"), "%2Fapps%2FQuillora%2Fsync-v3%2Fa%20b.md");
  EXPECT_EQ(baidu_query_encode("笔"), "%E7%AC%94");
  EXPECT_EQ(baidu_query_encode("A-Z_a.z~09"), "A-Z_a.z~09");
  EXPECT_EQ(baidu_query_encode("t&x=1#f"), "t%26x%3D1%23f");
  EXPECT_EQ(baidu_query_encode(""), "");
  EXPECT_EQ(baidu_query_encode("/apps/Quillora/sync-v3/周报 2024"),
            "%2Fapps%2FQuillora%2Fsync-v3%2F%E5%91%A8%E6%8A%A5%202024");
}

TEST(BaiduQuery, BlockDigests) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(BaiduQuery, PartsToUpload) {
  using V = std::vector<std::uint64_t>;
  // With three blocks the valid indexes are 0 to 2. Integers and digit strings in that range are
  // kept in their order, duplicates included, while 7, -1, 1.5 and "x" are dropped. If nothing
  // usable remains, every block is uploaded, which costs traffic but leaves no gap.
  const std::pair<std::optional<Json>, V> cases[] = {
      {Json::parse(R"([2, "0", "7", -1, 1.5, "x", 2])"), V{2, 0, 2}},
      {Json::parse(R"(["+1"])"), V{1}},
      {Json::parse("[]"), V{0, 1, 2}},
      {Json::parse(R"(["-0"])"), V{0, 1, 2}},
      {Json::parse("[5]"), V{0, 1, 2}},
      {Json::parse(R"("x")"), V{0, 1, 2}},
      {std::nullopt, V{0, 1, 2}},
  };
  for (const auto& [list, expected] : cases) EXPECT_EQ(parts_to_upload(list, 3), expected) << (list ? list->dump() : "-");
  EXPECT_EQ(parts_to_upload(Json::parse("[0, 1]"), 0), V{});
}

TEST(BaiduQuery, ContentRange) {
  // The range must begin at the requested offset 100, and the total must equal the known size
  // 1000. The end is inclusive: 999 is the last possible byte, and 100-100 is a valid range of one
  // byte.
  for (std::string yes : {"bytes 100-999/1000", "bytes 100-100/1000", "bytes +100-999/1000"}) {
    EXPECT_TRUE(content_range_matches(yes, 100, 1000)) << yes;
  }
  for (std::string no : {"bytes 100-1000/1000", "bytes 99-999/1000", "bytes 100-999/1001", "bytes 100-99/1000",
                         "bytes 100-999/*", "Bytes 100-999/1000", "bytes  100-999/1000", "bytes 100/1000", ""}) {
    EXPECT_FALSE(content_range_matches(no, 100, 1000)) << no;
  }
  // A reply without the header proves nothing about its offset, so it counts as a mismatch.
  EXPECT_FALSE(content_range_matches(std::nullopt, 100, 1000));
}

TEST(BaiduQuery, CreateDirErrorAndBareHosts) {
  EXPECT_EQ(create_dir_error("/apps/Quillora/sync-v3/notes", "文件名不合法 (errno=-7)"),
            "创建百度目录 /apps/Quillora/sync-v3/notes: 文件名不合法 (errno=-7)");
  EXPECT_EQ(create_dir_error("/x", std::nullopt), std::nullopt);
  for (std::string ok : {"c.pcs.example.com", "127.0.0.1:8443", "host-1"}) EXPECT_TRUE(is_bare_host(ok)) << ok;
  // The host is placed into an upload address, where a slash, "@", "?" or "#" would change which
  // server or path is meant. A port, if given, needs at least one digit and not as many as six.
  for (std::string bad : {"", "evil.com/x", "a@b", "a?b", "a#b", "a b", "host:", "host:123456", ":80"}) {
    EXPECT_FALSE(is_bare_host(bad)) << bad;
  }
}

}  // namespace
