#include "core/http.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/log.h"

#include "support/http_peer.h"
#include "support/temp_dir.h"

namespace http = quillora::http;
using quillora::testing::HttpPeer;
using quillora::testing::RecordedRequest;
using quillora::testing::ScriptedResponse;
using namespace std::chrono_literals;

namespace {

http::ErrorKind failure_kind(const http::Request& request, std::string* text = nullptr,
                             http::Client* client = nullptr) {
  try {
    client ? client->send(request) : http::send(request);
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

}

// The peer stays silent before its head, or in the middle of its body; a stop
// ends the request within 100 ms either way.
TEST(Http, CancelEndsASilentTransferWithin100ms) {
  HttpPeer peer;
  peer.route("/before-head", {.delay = 10s});
  peer.route("/mid-body", {.body = std::string(1000, 'x'), .stall_at = 500, .stall = 10s});
  for (const char* path : {"/before-head", "/mid-body"}) {
    std::stop_source stop;
    std::atomic<std::chrono::steady_clock::time_point> stopped_at{};
    std::jthread canceller([&] {
      std::this_thread::sleep_for(300ms);
      stopped_at = std::chrono::steady_clock::now();
      stop.request_stop();
    });
    EXPECT_EQ(failure_kind({.url = peer.url(path), .cancel = stop.get_token()}), http::ErrorKind::kCancelled) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at.load(), 100ms) << path;
  }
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

TEST(Http, EachFaultHasItsOwnKind) {
  HttpPeer peer;
  peer.route("/silent", {.delay = 5s});
  peer.route("/drop", {.drop_connection = true});
  peer.route("/stall", {.body = "0123456789", .stall_at = 4, .stall = 5s});
  peer.route("/short", {.body = "only ten b", .content_length = 100});
  peer.route("/cut-chunk", {.chunks = {"alpha", "beta"}, .cut_in_chunk = true});
  peer.route("/slow-body", {.chunks = {"a", "b", "c", "d"}, .chunk_delay = 200ms});
  peer.route("/closed", {.body = "to the end", .reason = "Fine Thanks", .close_delimited = true});
  std::uint16_t closed_port = 0;
  { closed_port = HttpPeer().port(); }

  struct Case {
    std::string url;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds idle;
    std::optional<http::ErrorKind> kind;  // none: succeeds
    std::string text;  // of what() after the address
  };
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  const Case cases[] = {
      {closed, 0ms, 0ms, http::ErrorKind::kConnect, ""},
      {"http://no-such-host.invalid/", 0ms, 0ms, http::ErrorKind::kConnect, ""},
      {peer.url("/drop"), 0ms, 0ms, http::ErrorKind::kSend, ""},
      {peer.url("/silent"), 0ms, 200ms, http::ErrorKind::kTimeout, ": operation timed out"},
      {peer.url("/silent"), 200ms, 0ms, http::ErrorKind::kTimeout, ": operation timed out"},
      {peer.url("/stall"), 0ms, 200ms, http::ErrorKind::kStalled, ": operation timed out"},
      {peer.url("/short"), 0ms, 0ms, http::ErrorKind::kTruncated, ": body cut short"},
      {peer.url("/cut-chunk"), 0ms, 0ms, http::ErrorKind::kTruncated, ": body cut short"},
      // Each chunk comes in time: the idle limit is about silence, not length.
      {peer.url("/slow-body"), 0ms, 600ms, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    try {
      const auto r = http::send({.url = c.url, .timeout = c.timeout, .idle_timeout = c.idle});
      EXPECT_FALSE(c.kind) << c.url << " succeeded";
      EXPECT_EQ(r.body, "abcd");
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.url << ": " << e.what() << " / " << e.cause();
      EXPECT_NE(e.cause(), "") << c.url;
      const std::string phase = c.kind == http::ErrorKind::kStalled || c.kind == http::ErrorKind::kTruncated
                                    ? "error reading response body"
                                    : "error sending request";
      EXPECT_EQ(e.what(), phase + " for url (" + e.url() + ")" + c.text) << c.url;
      EXPECT_EQ(e.is_timeout(), c.text == ": operation timed out") << c.url;
    }
  }

  // A body that ends with the connection is whole; the reason is ours.
  const auto closed_body = http::send({.url = peer.url("/closed")});
  EXPECT_EQ(closed_body.body, "to the end");
  EXPECT_EQ(closed_body.reason, "OK");
}

TEST(Http, HeadHookSeesTheHeadBeforeAnyBodyByte) {
  HttpPeer peer;
  peer.route("/huge", {.headers = {{"Content-Type", "application/zip"}}, .filler_bytes = 512ull << 20});
  bool chunk_seen = false;
  const auto on_chunk = [&](const http::Response&, std::string_view) { return chunk_seen = true; };

  // An announced size over the limit fails at once: 512 MiB are never read.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_kind({.url = peer.url("/huge"), .max_body_bytes = 1 << 20, .on_chunk = on_chunk}),
            http::ErrorKind::kTooLarge);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  int status = 0;
  std::string type;
  EXPECT_EQ(failure_kind({.url = peer.url("/huge"),
                          .on_head = [&](const http::Response& head) {
                            status = head.status;
                            type = head.header("content-type").value_or("");
                            return type == "text/html";
                          },
                          .on_chunk = on_chunk}),
            http::ErrorKind::kRefused);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(type, "application/zip");
  EXPECT_FALSE(chunk_seen);

  // The hook sees the final head only, not that of a redirect.
  peer.route("/hop", {302, {{"Location", "/small"}}, ""});
  peer.route("/small", {201, {}, "made"});
  std::vector<int> heads;
  const auto r = http::send({.url = peer.url("/hop"), .on_head = [&](const http::Response& head) {
                               heads.push_back(head.status);
                               return true;
                             }});
  EXPECT_EQ(heads, std::vector<int>{201});
  EXPECT_EQ(r.body, "made");
}

TEST(Http, RedirectPoliciesAndCredentialsOnTheFarSide) {
  quillora::testing::TempDir dir;
  const auto certs = quillora::testing::make_test_certificates();
  std::ofstream(dir / "ca.pem") << certs.ca_pem;
  HttpPeer origin;
  HttpPeer other;
  HttpPeer secure({}, certs);
  origin.route("/same", {302, {{"Location", "/landed"}}, ""});
  origin.route("/cross", {307, {{"Location", other.url("/landed?k=v")}}, ""});
  origin.route("/secure", {301, {{"Location", secure.url("/landed")}}, ""});
  origin.route("/see-other", {303, {{"Location", "/landed"}}, ""});
  for (HttpPeer* p : {&origin, &other, &secure}) p->route("/landed", {200, {}, "landed"});
  const http::Headers secrets = {
      {"Authorization", "Bearer t0ken"}, {"Cookie", "s=1"}, {"x-api-key", "k3y"}, {"X-Plain", "kept"}};

  struct Case {
    std::string path;
    http::RedirectPolicy policy;
    int status;  // 0: refused
    const HttpPeer* far;
  };
  using P = http::RedirectPolicy;
  const Case cases[] = {
      {"/same", P::kNone, 302, &origin},      {"/same", P::kSameOrigin, 200, &origin},
      {"/cross", P::kSameOrigin, 0, nullptr}, {"/cross", P::kHttpsOnly, 0, nullptr},
      {"/secure", P::kHttpsOnly, 200, &secure}, {"/cross", P::kAny, 200, &other},
      {"/secure", P::kAny, 200, &secure},
  };
  for (const auto& c : cases) {
    const auto before = c.far ? c.far->requests().size() : 0;
    const http::Request request{.method = "PUT", .url = origin.url(c.path), .headers = secrets, .body = "doc",
                                .redirects = c.policy, .secret_headers = {"X-Api-Key"},
                                .ca_file = (dir / "ca.pem").string()};
    if (c.status == 0) {
      EXPECT_EQ(failure_kind(request), http::ErrorKind::kRedirectRefused) << c.path;
      continue;
    }
    const auto r = http::send(request);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status != 200) continue;
    const auto seen = c.far->requests();
    ASSERT_EQ(seen.size(), before + (c.far == &origin ? 2 : 1)) << c.path;
    const auto& landed = seen.back();
    const bool cross = c.far != &origin;
    EXPECT_EQ(landed.header("X-Plain"), "kept") << c.path;
    EXPECT_EQ(landed.method, "PUT") << c.path;
    EXPECT_EQ(landed.body, "doc") << c.path;
    for (const char* name : {"Authorization", "Cookie", "x-api-key"}) {
      EXPECT_EQ(landed.header(name).has_value(), !cross) << c.path << " " << name;
    }
    if (c.far == &other) {
      EXPECT_EQ(r.final_url, other.url("/landed?k=v"));
    }
  }

  // 303 turns a POST into a GET without its body.
  EXPECT_EQ(http::send({.method = "POST", .url = origin.url("/see-other"), .body = "form"}).body, "landed");
  const auto after = origin.requests().back();
  EXPECT_EQ(after.method, "GET");
  EXPECT_EQ(after.body, "");

  // Off for the landed switch too, and a bounded number of hops.
  EXPECT_EQ(http::send({.url = origin.url("/same"), .follow_redirects = false}).status, 302);
  origin.route("/loop", {307, {{"Location", "/loop"}}, ""});
  const auto hops_before = origin.requests().size();
  EXPECT_EQ(failure_kind({.url = origin.url("/loop"), .max_redirects = 9}), http::ErrorKind::kTooManyRedirects);
  EXPECT_EQ(origin.requests().size() - hops_before, 10U);
}

TEST(Http, HeaderValuesAreCheckedBeforeSending) {
  HttpPeer peer;
  peer.route("/h", {200, {}, "ok"});
  const std::pair<std::string, std::string> bad[] = {
      {"X-A", "one\r\nX-Injected: yes"}, {"X-A", "line\nbreak"}, {"X-A", std::string("nul\0", 4)},
      {"X A", "v"}, {"", "v"}, {"X-A\r\nX-B", "v"},
  };
  for (const auto& [name, value] : bad) {
    std::string text;
    EXPECT_EQ(failure_kind({.url = peer.url("/h"), .headers = {{name, value}}}, &text),
              http::ErrorKind::kInvalidHeader) << name;
    EXPECT_EQ(text.find("X-Injected"), std::string::npos);
  }
  EXPECT_TRUE(peer.requests().empty());

  // An empty value is sent as empty; the client's default headers yield to the request's.
  http::Client client({.default_headers = {{"User-Agent", "default"}, {"X-Default", "d"}}});
  client.send({.url = peer.url("/h"), .headers = {{"X-Empty", ""}, {"user-agent", "mine"}}});
  const auto seen = peer.requests().at(0);
  EXPECT_EQ(seen.header("X-Empty"), "");
  EXPECT_EQ(seen.header("User-Agent"), "mine");
  EXPECT_EQ(seen.header("X-Default"), "d");
}

TEST(Http, NoQueryOrPasswordInTextsOrLog) {
  std::ostringstream log_text;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
  quillora::log::add_sink(sink);
  quillora::log::set_level(spdlog::level::debug);
  HttpPeer peer;
  peer.route("/drop", {.drop_connection = true});
  peer.route("/silent", {.delay = 5s});
  peer.route("/short", {.body = "x", .content_length = 10});
  peer.route("/away", {302, {{"Location", "https://127.0.0.1:1/?code=s3cr3t-code"}}, ""});
  std::uint16_t closed_port = 0;
  { closed_port = HttpPeer().port(); }
  const std::string auth = "user:pa55word@127.0.0.1:";
  const std::string query = "?access_token=t0k3n-value&key=k3y-value";
  const std::string urls[] = {
      "http://" + auth + std::to_string(peer.port()) + "/drop" + query,
      "http://" + auth + std::to_string(peer.port()) + "/silent" + query,
      "http://" + auth + std::to_string(peer.port()) + "/short" + query,
      "http://" + auth + std::to_string(closed_port) + "/" + query,
      "http://" + auth + std::to_string(peer.port()) + "/away" + query,
      "http://" + auth + std::to_string(peer.port()) + "/bad\r" + query,
  };
  std::string texts;
  for (const auto& u : urls) {
    try {
      http::send({.url = u, .headers = {{"X-Bad", u == urls[5] ? "a\nb" : "v"}}, .idle_timeout = 200ms,
                  .redirects = http::RedirectPolicy::kSameOrigin});
      ADD_FAILURE() << u;
    } catch (const http::HttpError& e) {
      texts += std::string(e.what()) + "\n" + e.short_text() + "\n" + e.cause() + "\n";
    }
  }
  quillora::log::set_level(spdlog::level::off);
  quillora::log::remove_sink(sink);
  const std::string logged = log_text.str();
  for (const std::string* hay : {static_cast<const std::string*>(&texts), &logged}) {
    for (const char* secret : {"t0k3n", "k3y-value", "pa55word", "user:", "s3cr3t"}) {
      EXPECT_EQ(hay->find(secret), std::string::npos) << secret << " in\n" << *hay;
    }
  }
  EXPECT_NE(texts.find("/drop?\u2026)"), std::string::npos) << texts;
  EXPECT_NE(logged.find("/silent?\u2026"), std::string::npos) << logged;
}

TEST(Http, OneClientKeepsItsConnections) {
  HttpPeer peer;
  peer.route("/small", {200, {}, "tiny"});
  http::Client client({.max_connections = 4});
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 250; ++i) ok += client.send({.url = peer.url("/small")}).body == "tiny";
      });
    }
  }
  EXPECT_EQ(ok.load(), 1000);
  EXPECT_EQ(peer.requests().size(), 1000U);
  EXPECT_LE(peer.connections(), 4U);
  EXPECT_GE(peer.connections(), 1U);
}

TEST(Http, TheAddressPredicateDecidesEachNewConnection) {
  HttpPeer peer;
  peer.route("/a", {.body = "fine"});
  std::vector<std::pair<std::string, unsigned>> asked;
  const auto allow = [&](bool answer) {
    return [&asked, answer](const std::string& ip, unsigned port) {
      asked.emplace_back(ip, port);
      return answer;
    };
  };
  http::Request refused{.url = peer.url("/a")};
  refused.allow_address = allow(false);
  try {
    http::send(refused);
    ADD_FAILURE() << "request succeeded";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind(), http::ErrorKind::kConnect);
    EXPECT_EQ(e.cause(), "address not allowed: 127.0.0.1");
  }
  EXPECT_TRUE(peer.requests().empty());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (std::pair<std::string, unsigned>{"127.0.0.1", peer.port()}));

  http::Request allowed{.url = peer.url("/a")};
  allowed.allow_address = allow(true);
  EXPECT_EQ(http::send(allowed).body, "fine");
  EXPECT_EQ(asked.size(), 2u);
}
