// The export image fetch against a loopback peer. The peer's address is
// loopback, which the real policy refuses; these tests admit exactly
// 127.0.0.1 and the peer's port, and reach it under made-up host names that
// the client is pinned to.
#include <gtest/gtest.h>

#include <fstream>

#include "access/path_policy.h"
#include "commands/export_image_fetch_commands.h"
#include "core/base64.h"
#include "support/http_peer.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

namespace quillora::exports::export_image_fetch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScriptedResponse;

// The eight signature bytes followed by filler, 14 bytes in all; type detection looks at the
// leading bytes, so no real image is needed.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

struct ImageFetchTest : ::testing::Test {
  testing::TempDir dir;
  fs::path root = dir / "notes";
  std::shared_ptr<path_policy::PathPolicy> policy;
  testing::HttpPeer peer;
  FetchSettings settings = default_settings();
  std::string host_port;

  void SetUp() override {
    fs::create_directories(root);
    policy = std::make_shared<path_policy::PathPolicy>(dir / "data");
    policy->set_trusted_root(fs::canonical(root));
    settings.ports.push_back(peer.port());
    settings.resolve = [](const std::string& host, std::uint16_t,
                          std::chrono::milliseconds) -> std::expected<std::vector<std::string>, ResolveFailure> {
      if (host == "img.test") return std::vector<std::string>{"127.0.0.1"};
      if (host == "intranet.test") return std::vector<std::string>{"192.168.1.20"};
      return std::vector<std::string>{host};
    };
    settings.allow_ip = [](const std::string& ip) { return ip == "127.0.0.1" || outside_address::is_public(ip); };
    host_port = "img.test:" + std::to_string(peer.port());
  }
  std::string address(const std::string& path) { return "http://" + host_port + path; }
  // Rewrites n.md on each call, because a source address is accepted only if the note's text holds
  // it. The temporary stream closes before the fetch reads the file.
  std::string fetch(const std::string& note_text, const std::string& source) {
    std::ofstream(root / "n.md") << note_text;
    return commands::export_image_fetch::fetch_export_note_image(*policy, (root / "n.md").string(), source, settings);
  }
  std::string failure(const std::string& note_text, const std::string& source) {
    return testing::thrown_text([&] { fetch(note_text, source); });
  }
};

TEST_F(ImageFetchTest, ReturnsADataUrlAndSendsOnlyTheNotesOrigin) {
  // The declared type is deliberately unhelpful: the data URL's image/png must come from the
  // bytes. The HTML page below is the reverse, an image type over bytes that are no image.
  peer.route("/a.png", {.headers = {{"Content-Type", "application/octet-stream"}}, .body = kPng});
  const std::string text = "See https://private.example:8443/doc?token=s3cret first.\n![](" + address("/a.png") + ")";
  EXPECT_EQ(fetch(text, address("/a.png")), "data:image/png;base64," + base64::encode(kPng));
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The Referer comes from the first address in the note, cut down to its origin, so neither the
  // path nor the token leaves the machine.
  EXPECT_EQ(requests[0].header("Referer"), "https://private.example:8443/");
  EXPECT_EQ(requests[0].header("User-Agent"), std::string(kUserAgent));
  EXPECT_EQ(requests[0].header("Host"), host_port) << "the made-up name reached the pinned address";

  peer.route("/page.png", {.headers = {{"Content-Type", "image/png"}}, .body = "<html>not an image</html>"});
  EXPECT_EQ(failure(address("/page.png"), address("/page.png")), "原地址没有返回可识别的图片");
  peer.route("/gone.png", {.status = 404});
  EXPECT_EQ(failure(address("/gone.png"), address("/gone.png")), "图片服务器返回 HTTP 404");
}

TEST_F(ImageFetchTest, RedirectsAreCheckedHopByHop) {
  for (int i = 1; i <= 5; ++i)
    peer.route("/r" + std::to_string(i), {.status = 302, .headers = {{"Location", "/r" + std::to_string(i + 1)}}});
  // Replaces the redirect the loop gave /r5. The chain is now r1, r2, r3, r4, r5: four redirects
  // and five requests.
  peer.route("/r5", {.body = kPng});
  // Only the first address of a chain has to be in the note; /r3 and later are reached by
  // redirects alone.
  const std::string note_text = address("/r1") + " " + address("/r2");
  EXPECT_EQ(fetch(note_text, address("/r1")), "data:image/png;base64," + base64::encode(kPng))
      << "four relative redirects, then the image";
  // With one more hop, starting at r1 would take six requests and is refused, while starting at r2
  // takes exactly five.
  peer.route("/r5", {.status = 301, .headers = {{"Location", "/r6"}}});
  peer.route("/r6", {.body = kPng});
  EXPECT_EQ(failure(note_text, address("/r1")), "图片服务器跳转次数过多");
  EXPECT_EQ(fetch(note_text, address("/r2")), "data:image/png;base64," + base64::encode(kPng)) << "five requests in all";

  const std::size_t before = peer.requests().size();
  // Uses the peer's own port, so the refusal can come only from the address and not from the port.
  peer.route("/to-loopback", {.status = 302, .headers = {{"Location", "http://127.0.0.2:" + std::to_string(peer.port()) + "/x"}}});
  peer.route("/to-intranet", {.status = 307, .headers = {{"Location", "http://intranet.test/x.png"}}});
  peer.route("/no-location", {.status = 300});
  peer.route("/not-modified", {.status = 304});
  // The literal is split because a hex escape takes in every hex digit after it, and the "d" would
  // become part of \xa4.
  peer.route("/bad-location", {.status = 302, .headers = {{"Location", "http://b\xc3\xa4" "d.test/x"}}});
  const std::string all = address("/to-loopback") + address("/to-intranet") + address("/no-location") +
                          address("/not-modified") + address("/bad-location");
  EXPECT_EQ(failure(all, address("/to-loopback")), "不能从本地或内网地址读取导出图片");
  EXPECT_EQ(failure(all, address("/to-intranet")), "不能从本地或内网地址读取导出图片");
  EXPECT_EQ(failure(all, address("/no-location")), "图片跳转地址无效");
  EXPECT_EQ(failure(all, address("/not-modified")), "图片跳转地址无效");
  EXPECT_EQ(failure(all, address("/bad-location")), "图片跳转地址无效");
  // Each of the five sources costs one request for its first hop, and nothing more.
  EXPECT_EQ(peer.requests().size(), before + 5) << "the refused hops were never requested";
}

TEST_F(ImageFetchTest, SizeCapsWithAndWithoutADeclaredLength) {
  std::string exact = kPng;
  // Grows the PNG to exactly the limit; one byte more must fail.
  exact.resize(kMaxImageBytes, 'x');
  std::string over = exact + "x";
  peer.route("/exact", {.body = exact});
  peer.route("/over", {.body = over});
  // Sent in chunks, with no length declared up front, so the limit has to be kept while the body
  // arrives.
  peer.route("/exact-chunked", {.chunks = {exact.substr(0, 1 << 20), exact.substr(1 << 20)}});
  peer.route("/over-chunked", {.chunks = {over.substr(0, 1 << 20), over.substr(1 << 20)}});
  // The body is tiny and only the declared length is too large, so the refusal must rest on the
  // header.
  peer.route("/over-declared-only", {.body = kPng, .content_length = kMaxImageBytes + 1});
  const std::string text = address("/exact") + address("/over") + address("/exact-chunked") +
                           address("/over-chunked") + address("/over-declared-only");
  // 22 is the length of "data:image/png;base64,". Base64 writes four characters for each started
  // group of three bytes, so 14 bytes would give (14 + 2) / 3 * 4 = 20.
  EXPECT_EQ(fetch(text, address("/exact")).size(), 22 + (kMaxImageBytes + 2) / 3 * 4);
  EXPECT_EQ(fetch(text, address("/exact-chunked")).size(), 22 + (kMaxImageBytes + 2) / 3 * 4);
  EXPECT_EQ(failure(text, address("/over")), "单张网络图片超过 6 MB");
  EXPECT_EQ(failure(text, address("/over-chunked")), "单张网络图片超过 6 MB");
  EXPECT_EQ(failure(text, address("/over-declared-only")), "单张网络图片超过 6 MB");
}

TEST_F(ImageFetchTest, StallsAndCutsEndTheFetch) {
  // Only here does the whole-request limit stay short; the stalls last far longer.
  settings.request_timeout = 2s;
  // The message depends on how far the response got: no response at all is a failed download,
  // while a body that stops partway is an interrupted one.
  peer.route("/silent", {.body = kPng, .delay = 60s});
  peer.route("/stalls", {.body = kPng + std::string(1000, 'x'), .stall_at = 10, .stall = 60s});
  // Declares 100 bytes but sends 14, so the early end must not pass for a complete image.
  peer.route("/cut", {.body = kPng, .content_length = 100});
  peer.route("/dropped", {.drop_connection = true});
  const std::string text = address("/silent") + address("/stalls") + address("/cut") + address("/dropped");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(text, address("/silent")), "图片下载失败，请检查网络后重试");
  EXPECT_EQ(failure(text, address("/stalls")), "图片下载中断");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the whole-request limit holds";
  EXPECT_EQ(failure(text, address("/cut")), "图片下载中断");
  EXPECT_EQ(failure(text, address("/dropped")), "图片下载失败，请检查网络后重试");
}

}  // namespace
}  // namespace quillora::exports::export_image_fetch
