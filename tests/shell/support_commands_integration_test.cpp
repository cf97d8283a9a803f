/*
 * Runs fetch_support_config against a loopback HTTP peer, then checks the link rules for the
 * support site and for external links. A successful fetch makes two requests, first the JSON
 * description and then the QR image it names, so responses are queued in that order. A bad
 * description ends in an error whose text is compared, while a bad image only leaves the image
 * out. The last test goes through the open_external_url command, with a small shell script
 * standing in for the program that opens links.
 */
#include "commands/support_commands.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/error.h"
#include "support/http_peer.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScriptedResponse;
using testing::thrown_text;

// The support site on a loopback peer: the description at "/", the QR image
// at "/qr.png".
struct SupportTest : ::testing::Test {
  testing::HttpPeer peer;
  SupportSettings settings;
  std::string origin;
  // Starts with the eight-byte PNG signature, and the rest is filler, so nothing here may depend
  // on an image that can be decoded.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "image-bytes";

  void SetUp() override {
    settings.domain = "127.0.0.1";
    settings.scheme = "http";
    settings.port = peer.port();
    origin = "http://127.0.0.1:" + std::to_string(peer.port());
  }
  // Builds a valid description and lays the overrides over it, so a case names only the member it
  // changes.
  Json config(Json overrides = Json::object()) const {
    Json c{{"schemaVersion", 1},
           {"qrUrl", origin + "/qr.png"},
           {"supportersUrl", origin + "/supporters"},
           {"refundUrl", origin + "/refund"}};
    for (auto& [key, value] : overrides.items()) {
      // A discarded value is the mark for removing a key. Null cannot play that part, because a
      // case has to be able to send a real null, as the one for updatedAt does.
      if (value.is_discarded()) c.erase(key);
      else c[key] = value;
    }
    return c;
  }
  // Queues the description and then the image, matching the order in which one fetch asks for
  // them.
  void serve(std::string body, ScriptedResponse qr = {}) {
    peer.enqueue(ScriptedResponse{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)});
    // A response with neither body nor headers counts as not given and becomes a good PNG. A
    // failure passed in here therefore needs a header or a body, or it would be replaced.
    if (qr.body.empty() && qr.headers.empty()) qr = ScriptedResponse{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = png};
    peer.enqueue(std::move(qr));
  }
};

TEST_F(SupportTest, ReturnsTheCheckedConfigWithTheImageEmbedded) {
  // The scheme and the surrounding blanks are normalised while the path keeps its capital S. The
  // unknown title is dropped, and the absent supporterCount and updatedAt come back as 0 and an
  // empty string. The image type is matched without regard to case, blanks or parameters.
  serve(config({{"supportersUrl", "  HTTP://127.0.0.1:" + std::to_string(peer.port()) + "/Supporters "},
                {"title", "ignored"}})
            .dump(),
        ScriptedResponse{.status = 200, .headers = {{"Content-Type", " image/PNG ; q=1"}}, .body = png});
  Json result = fetch_support_config(settings);
  EXPECT_EQ(result, (Json{{"schemaVersion", 1},
                          {"supporterCount", 0},
                          {"supportersUrl", origin + "/Supporters"},
                          {"refundUrl", origin + "/refund"},
                          {"updatedAt", ""},
                          {"qrDataUrl", "data:image/png;base64," + base64::encode(png)}}));
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/?quillora_support=1");
  EXPECT_EQ(requests[0].header("User-Agent"), "Quillora/1.0 Support");
  EXPECT_EQ(requests[1].target, "/qr.png");
}

TEST_F(SupportTest, RefusedAnswers) {
  const Json discarded = Json(Json::value_t::discarded);
  struct Case {
    ScriptedResponse response;
    std::string expected;
  };
  // Redirects are refused rather than followed. Status 299 passes as a success, so its empty body
  // is what fails, on size. Version 2 is well formed but unsupported, while 256, -1 and 1.5 are
  // format errors; none of those three fits an unsigned byte. A repeated key and text after the
  // closing brace are format errors too.
  std::vector<Case> cases = {
      {{.status = 302, .headers = {{"Location", origin + "/elsewhere"}}}, "公益支持信息请求失败：302 Found"},
      {{.status = 404}, "公益支持信息请求失败：404 Not Found"},
      {{.status = 299, .body = ""}, "公益支持信息大小异常"},
      {{.body = std::string(65537, ' ')}, "公益支持信息大小异常"},
      {{.body = config({{"schemaVersion", 2}}).dump()}, "公益支持信息版本不受支持"},
      {{.body = config({{"schemaVersion", 256}}).dump()}, "公益支持信息格式无效"},
      {{.body = config({{"schemaVersion", -1}}).dump()}, "公益支持信息格式无效"},
      {{.body = config({{"schemaVersion", 1.5}}).dump()}, "公益支持信息格式无效"},
      {{.body = config({{"schemaVersion", discarded}}).dump()}, "公益支持信息格式无效"},
      {{.body = config({{"updatedAt", nullptr}}).dump()}, "公益支持信息格式无效"},
      {{.body = R"({"schemaVersion":1,"schemaVersion":1})"}, "公益支持信息格式无效"},
      {{.body = config().dump() + " x"}, "公益支持信息格式无效"},
      {{.body = config({{"qrUrl", "https://127.0.0.1/qr.png"}}).dump()}, "公益支持链接未通过安全校验"},
      {{.body = config({{"refundUrl", "http://user@127.0.0.1/x"}}).dump()}, "公益支持链接未通过安全校验"},
      {{.body = config({{"supportersUrl", "http://127.0.0.2/x"}}).dump()}, "公益支持链接未通过安全校验"},
      {{.body = config({{"qrUrl", "::not a url"}}).dump()}, "公益支持链接无效"},
  };
  for (auto& c : cases) {
    // Only the description is scripted, since each case expects its error from that answer and
    // needs no image.
    peer.enqueue(c.response);
    EXPECT_EQ(thrown_text([&] { fetch_support_config(settings); }), c.expected) << c.response.body.substr(0, 80);
  }
}

TEST_F(SupportTest, BodyOfExactlyTheLimitIsRead) {
  std::string body = config().dump();
  // Trailing blanks are valid after a JSON value, so padding reaches the limit exactly without
  // changing the content, and only the size check is put to the test.
  body.resize(kSupportConfigMaxBytes, ' ');
  serve(body);
  EXPECT_EQ(fetch_support_config(settings)["schemaVersion"], 1);
}

// Covers a wrong type, a missing type, one byte over the limit, a 404 that carries a good image,
// and a dropped connection. In each case the fetch still returns the description, with qrDataUrl
// null.
TEST_F(SupportTest, QrFailuresLeaveTheImageOut) {
  const ScriptedResponse failures[] = {
      {.status = 200, .headers = {{"Content-Type", "image/svg+xml"}}, .body = "<svg/>"},
      {.status = 200, .headers = {{"X-Other", "1"}}, .body = png},
      {.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = std::string(kSupportQrMaxBytes + 1, 'x')},
      {.status = 404, .headers = {{"Content-Type", "image/png"}}, .body = png},
      {.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = png, .drop_connection = true},
  };
  for (const auto& qr : failures) {
    serve(config({{"supporterCount", 12}, {"updatedAt", "2026-12"}}).dump(), qr);
    Json result = fetch_support_config(settings);
    EXPECT_EQ(result["qrDataUrl"], nullptr);
    EXPECT_EQ(result["supporterCount"], 12);
    EXPECT_EQ(result["updatedAt"], "2026-12");
  }
}

TEST_F(SupportTest, SlowEndpointTimesOut) {
  settings.timeout = 300ms;
  // The answer comes 1500 ms after the request, five times the limit of 300 ms, which leaves room
  // for a slow machine.
  peer.enqueue(ScriptedResponse{.body = config().dump(), .delay = 1500ms});
  EXPECT_NE(thrown_text([&] { fetch_support_config(settings); }).find("operation timed out"), std::string::npos);
}

TEST(SupportLinks, DefaultSiteRule) {
  const SupportSettings defaults;
  EXPECT_EQ(check_support_link(" https://QUILLORA.app/x ", defaults), "https://quillora.app/x");
  EXPECT_EQ(check_support_link("https://www.quillora.app:8443/x?a#b", defaults), "https://www.quillora.app:8443/x?a#b");
  // The host is compared as a whole: quillora.app.evil begins with the right name and
  // evil.quillora.app ends with it, and both are refused. A different port is accepted above, but
  // user information is not.
  for (auto refused : {"http://quillora.app/", "https://user@quillora.app/", "https://u:p@quillora.app/",
                       "https://quillora.app.evil/", "https://evil.quillora.app/", "https://other.app/"})
    EXPECT_EQ(thrown_text([&] { check_support_link(refused, defaults); }), "公益支持链接未通过安全校验") << refused;
  EXPECT_EQ(thrown_text([&] { check_support_link("no url", defaults); }), "公益支持链接无效");
  EXPECT_EQ(support_endpoint(defaults), "https://quillora.app/?quillora_support=1");
}

// Accepted links come back normalised: blanks at the ends go, an inner space becomes %20, the host
// is lowercased, and an empty path becomes "/".
TEST(ExternalLinks, OnlyHttpsAndPlainMailto) {
  EXPECT_EQ(check_external_url("  https://Example.com/a b "), "https://example.com/a%20b");
  EXPECT_EQ(check_external_url("HTTPS://example.com"), "https://example.com/");
  EXPECT_EQ(check_external_url("mailto:someone@example.com"), "mailto:someone@example.com");
  struct Case {
    std::string_view link, expected;
  };
  // A mailto link may hold an address and nothing more. A query or a fragment is refused, and so
  // is %0D%0A, an encoded line break that could begin a further mail header once decoded.
  const Case cases[] = {
      {"http://example.com", "只允许打开 HTTPS 或邮件链接"},  {"file:///etc/passwd", "只允许打开 HTTPS 或邮件链接"},
      {"javascript:alert(1)", "只允许打开 HTTPS 或邮件链接"}, {"not a link", "外部链接无效"},
      {"mailto:", "邮件链接无效"},                             {"mailto:a@b.c?subject=x", "邮件链接无效"},
      {"mailto:a@b.c#top", "邮件链接无效"},                    {"mailto:a@b.c%0D%0Abcc:x@y.z", "邮件链接无效"},
  };
  for (const auto& c : cases) EXPECT_EQ(thrown_text([&] { check_external_url(c.link); }), c.expected) << c.link;
}

TEST(ExternalLinks, CommandHandsTheNormalisedLinkToTheOpener) {
  testing::TempDir dir;
  const fs::path opener = dir / "opener.sh";
  const fs::path seen = dir / "seen.txt";
  // The script writes to a .tmp name and then renames it, so the file the test waits for appears
  // with its full content and is not read half written.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << seen.string() << ".tmp' && mv '" << seen.string()
                        << ".tmp' '" << seen.string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  bridge::AppState app(dir.path(), dir / "quillora.db");
  testing::GateFlag gate;
  gate.install(app);
  auto settings = std::make_shared<SupportSettings>();
  settings->programs.opener = opener.string();
  app.support_settings = settings;

  EXPECT_EQ(testing::value_of(testing::invoke(app, "open_external_url", {{"url", " HTTPS://Example.com/x "}})), nullptr);
  // The command can return before the script has finished, so the test polls for up to 100 times
  // 50 ms, about five seconds.
  for (int i = 0; i < 100 && !fs::exists(seen); ++i) std::this_thread::sleep_for(50ms);
  std::ifstream in(seen);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "https://example.com/x");

  EXPECT_EQ(testing::error_of(testing::invoke(app, "open_external_url", {{"url", "ftp://x"}})),
            "只允许打开 HTTPS 或邮件链接");
  EXPECT_EQ(testing::error_of(testing::invoke(app, "open_external_url", Json::object())),
            "invalid args `url` for command `open_external_url`: command open_external_url missing required key url");
}

}  // namespace
}  // namespace quillora::commands
