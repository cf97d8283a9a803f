#include "core/http.h"

#include <gtest/gtest.h>

#include <thread>

#include <fstream>

#include "support/http_peer.h"
#include "support/temp_dir.h"

namespace http = quillora::http;
using quillora::testing::HttpPeer;
using quillora::testing::ScriptedResponse;
using namespace std::chrono_literals;

namespace {

http::ErrorKind failure_kind(const http::Request& request, std::string* text = nullptr) {
  try {
    http::send(request);
  } catch (const http::HttpError& e) {
    if (text) *text = e.what();
    return e.kind();
  }
  ADD_FAILURE() << "request succeeded";
  return http::ErrorKind::kInvalidUrl;
}

}  // namespace

TEST(Http, SendsAnyMethodAndReturnsEveryStatus) {
  HttpPeer peer;
  peer.enqueue({207, {{"X-Reply", "yes"}}, "<multistatus/>"});
  peer.enqueue({404, {}, "missing"});
  peer.enqueue({299, {}, ""});

  const auto dav = http::send({.method = "PROPFIND", .url = peer.url("/dav/a%20b"),
                               .headers = {{"Depth", "1"}, {"Content-Type", "application/xml"}},
                               .body = "<propfind/>"});
  EXPECT_EQ(dav.status, 207);
  EXPECT_EQ(dav.reason, "Multi-Status");
  EXPECT_EQ(dav.header("x-reply"), "yes");
  EXPECT_EQ(dav.body, "<multistatus/>");

  const auto missing = http::send({.method = "DELETE", .url = peer.url("/gone")});
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(http::status_error(missing.status), "HTTP 404 Not Found");
  EXPECT_EQ(http::send({.url = peer.url("/odd")}).reason, "<unknown status code>");

  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0].method, "PROPFIND");
  EXPECT_EQ(seen[0].target, "/dav/a%20b");
  EXPECT_EQ(seen[0].body, "<propfind/>");
  EXPECT_EQ(seen[0].header("Depth"), "1");
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].header("Content-Type"), std::nullopt);
}

TEST(Http, FailuresNameTheAddressWithoutCredentials) {
  HttpPeer peer;
  peer.enqueue({.delay = 3s});
  std::string text;
  const std::string port = std::to_string(peer.port());
  EXPECT_EQ(failure_kind({.url = "http://user:secret@127.0.0.1:" + port + "/slow", .timeout = 200ms}, &text),
            http::ErrorKind::kTimeout);
  EXPECT_EQ(text, "error sending request for url (http://127.0.0.1:" + port + "/slow): operation timed out");

  peer.enqueue({.drop_connection = true});
  EXPECT_EQ(failure_kind({.url = peer.url("/drop")}, &text), http::ErrorKind::kSend);
  EXPECT_EQ(text, "error sending request for url (http://127.0.0.1:" + port + "/drop)");

  std::uint16_t closed_port = 0;
  { closed_port = HttpPeer().port(); }
  try {
    http::send({.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"});
    FAIL();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind(), http::ErrorKind::kConnect);
    EXPECT_EQ(e.short_text(), "error sending request");
    EXPECT_NE(e.cause(), "");
  }
  EXPECT_EQ(failure_kind({.url = "ftp://127.0.0.1/"}), http::ErrorKind::kInvalidUrl);
}

TEST(Http, RedirectsUnlessSwitchedOffAndNotWithCredentialsElsewhere) {
  HttpPeer peer;
  const std::string elsewhere = "http://localhost:" + std::to_string(peer.port()) + "/b";
  peer.set_handler([&](const quillora::testing::RecordedRequest& r) -> ScriptedResponse {
    if (r.target == "/a") return {302, {{"Location", elsewhere}}, ""};
    if (r.target == "/loop") return {307, {{"Location", "/loop"}}, ""};
    return {200, {}, "landed"};
  });
  EXPECT_EQ(http::send({.url = peer.url("/a"), .follow_redirects = false}).status, 302);

  const auto followed = http::send({.url = peer.url("/a"), .headers = {{"Authorization", "Bearer t0ken"}}});
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "landed");
  EXPECT_EQ(followed.final_url, elsewhere);
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer t0ken");
  EXPECT_EQ(seen[2].header("Authorization"), std::nullopt);

  EXPECT_EQ(failure_kind({.url = peer.url("/loop"), .max_redirects = 3}),
            http::ErrorKind::kTooManyRedirects);
}

TEST(Http, StreamsLimitsAndCancels) {
  HttpPeer peer;
  peer.enqueue({.chunks = {"al", "pha", "-beta"}, .chunk_delay = 20ms});
  std::string streamed;
  int status_seen = 0;
  const auto r = http::send({.url = peer.url("/stream"),
                             .on_chunk = [&](const http::Response& head, std::string_view chunk) {
                               status_seen = head.status;
                               streamed += chunk;
                               return true;
                             }});
  EXPECT_EQ(streamed, "alpha-beta");
  EXPECT_EQ(status_seen, 200);
  EXPECT_EQ(r.body, "");

  peer.enqueue({.chunks = {"one", "two"}, .chunk_delay = 20ms});
  EXPECT_EQ(failure_kind({.url = peer.url("/stop"),
                          .on_chunk = [](const http::Response&, std::string_view) { return false; }}),
            http::ErrorKind::kCancelled);

  peer.enqueue({200, {}, std::string(1000, 'x')});
  EXPECT_EQ(failure_kind({.url = peer.url("/big"), .max_body_bytes = 100}), http::ErrorKind::kTooLarge);

  peer.enqueue({.delay = 10s});
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_kind({.url = peer.url("/hang"), .cancel = stop.get_token()}), http::ErrorKind::kCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(Http, HttpsTrustsOnlyTheGivenAuthority) {
  quillora::testing::TempDir dir;
  const auto certs = quillora::testing::make_test_certificates();
  HttpPeer peer({}, certs);
  peer.set_handler([](const quillora::testing::RecordedRequest&) { return ScriptedResponse{.body = "secure"}; });
  std::ofstream(dir / "ca.pem") << certs.ca_pem;
  ASSERT_EQ(peer.url("/").rfind("https://127.0.0.1:", 0), 0U);
  EXPECT_EQ(http::send({.url = peer.url("/x"), .ca_file = (dir / "ca.pem").string()}).body, "secure");
  EXPECT_EQ(failure_kind({.url = peer.url("/x")}), http::ErrorKind::kTls);
}

TEST(Http, ReasonPhrases) {
  EXPECT_EQ(http::status_text(418), "418 I'm a teapot");
  EXPECT_EQ(http::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(http::status_error(500), "HTTP 500 Internal Server Error");
}
