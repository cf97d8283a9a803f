// The local HTTP API over real loopback connections: a raw TCP client for
// malformed requests, the HTTP client for well-formed ones, and a real notes
// folder and database behind the clip route.
#include "local_api/local_api_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "access/path_policy.h"
#include "handover/pending_actions.h"
#include "clip/settings.h"
#include "clip/library_clip.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "support/cli_env.h"
#include "support/raw_client.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"
#include "support/web_site_peer.h"

namespace quillora::local_api {

using handover::drain_pending_actions;
namespace {

namespace fs = std::filesystem;
using testing::CliEnv;
using testing::raw_exchange;
using testing::RawClient;

// The key that the fixture's server is started with. The failure table makes near misses from it,
// with one character added or the first one dropped.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// An origin that the server accepts; its answers repeat this text in their CORS header.
constexpr std::string_view kOrigin = "chrome-extension://abcdefghij";

// A server on a free port serving env's notes folder.
class LocalApi : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, so tests must ask port() for the real one.
  void SetUp() override { server = start_local_api_server(env.notes().string(), std::string(kToken), 0); }
  std::uint16_t port() const { return server->port(); }
  // The server compares the port in this header as well, so the line is built after the start and
  // cannot be a constant.
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n"; }
  std::string auth() const { return "Authorization: Bearer " + std::string(kToken) + "\r\n"; }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port()) + std::string(path); }
  // Sends through the HTTP client with the valid key already attached; `extra` is added after it.
  // Requests that must be malformed or lack the key go through the raw client.
  http::Response send(std::string method, std::string path, std::string body = {},
                      http::Headers extra = {}) const {
    http::Request r;
    r.method = std::move(method);
    r.url = url(path);
    r.body = std::move(body);
    r.headers = {{"Authorization", "Bearer " + std::string(kToken)}};
    for (auto& h : extra) r.headers.push_back(std::move(h));
    r.timeout = std::chrono::seconds(20);
    return http::send(r);
  }
  // Uses a connection of its own. Tests call it after bad requests to show that the server still
  // answers others.
  bool health_served() const {
    const auto r = raw_exchange(port(), "GET /v1/health HTTP/1.1\r\n" + host() + auth() + "\r\n");
    return r.status == 200;
  }

  // Declared before `server` and so destroyed after it, which keeps the notes folder in place
  // while the server shuts down.
  CliEnv env;
  std::unique_ptr<LocalApiServer> server;
};

// An empty body gives a null value, where parsing it would throw.
Json body_of(const testing::RawResponse& r) { return r.body.empty() ? Json() : Json::parse(r.body); }

TEST_F(LocalApi, FailureTableFromARawClient) {
  const std::string get = "GET /v1/health HTTP/1.1\r\n";
  const std::string origin = "Origin: " + std::string(kOrigin) + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string ftp = R"({"url":"ftp://x.org","capture":{"kind":"url"}})";
  // The cases follow the order of the checks: framing, host, origin, key, route, content type and
  // body. A wrong host or origin is refused with 403 even when the key is right, and a missing key
  // gives 401 before the route is looked at. Keep new cases at the step they test and make the
  // earlier steps pass, or another message will answer.
  const struct {
    std::string request;
    int status;
    std::optional<std::string> error;  // none: the body is {"ok":false} only
    // Once an allowed origin has been accepted, the CORS header is on refusals too, so that the
    // calling extension can read the error. A preflight for an unknown route does not get it.
    bool cors;
  } cases[] = {
      {"GET /v1/health HTTP/1.0\r\n" + host() + "\r\n", 400, "invalid request line", false},
      {"POST /v1/clips HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "transfer encoding is not supported", false},
      {"POST /v1/clips HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400, "invalid content-length", false},
      {get + "Host: a\r\nhost: b\r\n\r\n", 400, "duplicate or invalid HTTP header", false},
      {get + "\r\n", 403, "invalid host", false},
      {get + "Host: localhost\r\n\r\n", 403, "invalid host", false},
      {get + "Host: [::1]:" + std::to_string(port()) + "\r\n\r\n", 403, "invalid host", false},
      {get + "Host: evil.example:" + std::to_string(port()) + "\r\n" + auth() + "\r\n", 403, "invalid host", false},
      {get + host() + "Origin: https://example.org\r\n" + auth() + "\r\n", 403, "origin is not allowed", false},
      {get + host() + "Origin: chrome-extension://\r\n\r\n", 403, "origin is not allowed", false},
      {get + host() + "Origin: chrome-extension://a.b\r\n\r\n", 403, "origin is not allowed", false},
      {"OPTIONS /v1/clips HTTP/1.1\r\n" + host() + "\r\n", 404, std::nullopt, false},
      {"OPTIONS /v1/other HTTP/1.1\r\n" + host() + origin + "\r\n", 404, std::nullopt, false},
      {get + host() + origin + "\r\n", 401, "pairing key required", true},
      {get + host() + "Authorization: Bearer\r\n\r\n", 401, "pairing key required", false},
      {get + host() + "Authorization: Bearer\t" + std::string(kToken) + "\r\n\r\n", 401, "pairing key required", false},
      {get + host() + "Authorization: Basic " + std::string(kToken) + "\r\n\r\n", 401, "pairing key required", false},
      {get + host() + "Authorization: Bearer " + std::string(kToken) + "x\r\n\r\n", 401, "pairing key required", false},
      {get + host() + "Authorization: Bearer " + std::string(kToken.substr(1)) + "\r\n\r\n", 401, "pairing key required", false},
      {"get /v1/health HTTP/1.1\r\n" + host() + auth() + "\r\n", 404, "endpoint not found", false},
      {"GET /v1/clips HTTP/1.1\r\n" + host() + origin + auth() + "\r\n", 404, "endpoint not found", true},
      {"POST /v1/clips HTTP/1.1\r\n" + host() + origin + auth() + "Content-Type: text/json\r\n\r\n", 415,
       "application/json required", true},
      {"POST /v1/clips HTTP/1.1\r\n" + host() + auth() + json + "\r\n", 400,
       "invalid clip request: EOF while parsing a value at line 1 column 0", false},
      {"POST /v1/clips HTTP/1.1\r\n" + host() + auth() + json + "Content-Length: 9\r\n\r\n{\"URL\":1}", 400,
       "invalid clip request: unknown field `URL`, expected one of `url`, `title`, `tags`, `folder`, `metadata`, "
       "`capture` at line 1 column 6", false},
      {"POST /v1/clips HTTP/1.1\r\n" + host() + auth() + json + "Content-Length: " + std::to_string(ftp.size()) +
       "\r\n\r\n" + ftp + "trailing bytes are ignored", 400,
       "only HTTP or HTTPS pages can be clipped", false},
  };
  for (const auto& c : cases) {
    const auto r = raw_exchange(port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    Json want = Json::object();
    if (c.error) want["error"] = *c.error;
    want["ok"] = false;
    // The body is compared as text, so an additional field would fail the case.
    EXPECT_EQ(r.body, want.dump()) << c.request;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin").has_value(), c.cors) << c.request;
  }
  EXPECT_TRUE(health_served());
}

TEST_F(LocalApi, PacketsLimitsAndEarlyCloses) {
  {  // headers in several packets and the body after them
    RawClient c(port());
    // Cut-off JSON with a correct Content-Length. The parse error at its end shows that the server
    // waited for the last packet and then read the whole body.
    const std::string body = "{\"url\":\"x\"";
    c.send("POST /v1/clips HTTP/1.1\r\n" + host());
    // The pauses make it likely that the parts reach the server as separate reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.send(auth() + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.send(body);
    const auto r = c.read_response();
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(body_of(r)["error"].get<std::string>().starts_with("invalid clip request: EOF")) << r.body;
  }
  {
    const auto r = raw_exchange(port(), "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n");
    EXPECT_EQ(body_of(r)["error"], "request headers too large");
  }
  {
    // The declared length alone is enough for the refusal; no body is sent.
    const std::string head = "POST /v1/clips HTTP/1.1\r\n" + host() + "Content-Length: 1048577\r\n\r\n";
    EXPECT_EQ(body_of(raw_exchange(port(), head))["error"], "request too large");
    RawClient c(port());
    c.send("POST /v1/clips HTTP/1.1\r\n" + host());
    // No blank line ends this head, so the limit on the whole request answers and not the one on
    // headers.
    c.send(std::string(kMaxRequestBytes, 'a'));
    const auto r = c.read_response();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r)["error"], "request too large");
  }
  {  // closed in the middle of the request
    RawClient c(port());
    c.send("GET /v1/health HTTP/1.1\r\n");
    // Closes the sending side alone, which leaves the client able to read the answer.
    c.close_write();
    EXPECT_EQ(body_of(c.read_response())["error"], "incomplete HTTP request");
  }
  {  // gone before the answer
    RawClient c(port());
    // The client leaves at once, so the server may be writing to a connection that is gone. The
    // health check below shows that it survives this.
    c.send("GET /v1/health HTTP/1.1\r\n" + host() + auth() + "\r\n");
    c.close();
  }
  EXPECT_TRUE(health_served());
}

TEST(LocalApiDeadline, ATricklingClientIsCutOffAtTheWholeRequestDeadline) {
  // The server is run by hand here, not through the fixture, so that the deadline for the whole
  // request can be short.
  auto listener = bind_loopback(0);
  ASSERT_TRUE(listener);
  const std::uint16_t port = bound_port(*listener);
  std::stop_source stop;
  ServeContext context{.port = port, .notes_dir = std::nullopt, .token = "t",
                       .request_deadline = std::chrono::milliseconds(800), .head_deadline = kHeadDeadline,
                       .stop = stop.get_token()};
  // The listener moves into the serving thread, while the context is borrowed. It must outlive
  // that thread, which is why the thread is joined before the test ends.
  std::thread serving([&] { serve_local_api(std::move(*listener), context); });
  RawClient c(port);
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> cut{false};
  std::thread trickle([&] {
    // The text has 32 characters, one every 100 ms, so sending it takes about 3.2 seconds. A
    // timeout counted from the last byte would start again with each character and not fire; the
    // 800 ms for the whole request do.
    for (char ch : std::string("GET /v1/health HTTP/1.1\r\nHost: x")) {
      if (cut || !c.send(std::string_view(&ch, 1))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto r = c.read_response(std::chrono::seconds(5));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["error"], "Connection timed out (os error 110)");
  // Well below the 3.2 seconds of the sender, so the answer cannot come from the client having
  // finished.
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  // The socket stays open until the trickling thread is done with it.
  cut = true;
  trickle.join();
  c.close();
  // The stop request must come before the join, as the serving loop runs until it is told to stop.
  stop.request_stop();
  serving.join();
}

TEST_F(LocalApi, IdleConnectionsHoldUpNoOtherClient) {
  std::vector<std::unique_ptr<RawClient>> idle;
  // Three of these send nothing at all, and one stops in the middle of its head.
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawClient>(port()));
  idle[1]->send("GET /v1/health HTTP/1.1\r\n");  // a head begun, never ended
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all accepted before the good client
  const auto start = std::chrono::steady_clock::now();
  RawClient good(port());
  good.send("GET /v1/health HTTP/1.1\r\n" + host() + auth() + "\r\n");
  const auto r = good.read_response(std::chrono::seconds(5));
  EXPECT_EQ(r.status, 200);
  // The idle connections are still open at this point, so a server that handled one connection
  // after another could not answer this fast.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  // Each idle one is cut off at the head deadline, not at the whole-request one.
  for (auto& c : idle) {
    const auto cut = c->read_response(std::chrono::seconds(8));
    EXPECT_EQ(cut.status, 400);
    EXPECT_EQ(body_of(cut)["error"], "Connection timed out (os error 110)");
  }
  // One limit for all four together: if each had to wait for the one before it, the deadlines
  // would add up and exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kHeadDeadline.count() + 3000));
}

TEST_F(LocalApi, AClientThatDoesNotReadItsAnswerHoldsUpNoOtherAndNoStop) {
  // Folder names of control characters, six bytes each in the JSON: the
  // folder list comes to some 6 MB, more than the loopback buffers hold.
  const std::string name(255, '\x01');
  for (int chain = 0; chain < 33; ++chain) {
    // The chain number replaces the first two bytes, so the chains differ and the name stays
    // within 255 bytes.
    fs::path dir = env.notes() / (std::to_string(chain) + name.substr(2));
    for (int depth = 1; depth < 15; ++depth) dir /= name;
    // Linux limits a path to 4096 bytes; fifteen levels of up to 256 bytes take 3840 before the
    // notes folder is added.
    ASSERT_LT(dir.native().size(), 4000u);
    fs::create_directories(dir);
  }
  // Returns a connected socket whose answer has begun but is not being read. The caller has to
  // close it.
  const auto stalled_client = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The small receive buffer is set before connecting, since the window offered to the server
    // depends on it. With a large one the kernel could take in more of the answer and the server
    // would stall less surely.
    const int small = 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "GET /v1/folders HTTP/1.1\r\n" + host() + auth() + "\r\n";
    // MSG_NOSIGNAL turns a closed connection into an error result; otherwise SIGPIPE could end the
    // test program.
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    pollfd begun{fd, POLLIN, 0};  // its answer begun
    // The first bytes show that the folder list is built and being sent, so what follows meets a
    // server with a blocked write and not one still reading folders.
    EXPECT_EQ(::poll(&begun, 1, 15'000), 1);
    return fd;
  };
  int stalled = stalled_client();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(health_served());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));  // the 2 s answer deadline, and a margin
  ::close(stalled);

  stalled = stalled_client();
  std::atomic<bool> stopped = false;
  // The stop runs on a thread of its own because it might block. The test can then give up after 3
  // seconds and close the socket, which lets the join below return.
  std::thread stopping([&] {
    server->stop();
    stopped = true;
  });
  start = std::chrono::steady_clock::now();
  while (!stopped && std::chrono::steady_clock::now() - start < std::chrono::seconds(3))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Shorter than the 2 seconds allowed for an answer, so a stop that merely waited for that
  // deadline would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  ::close(stalled);  // frees a server that is still writing
  stopping.join();
}

TEST_F(LocalApi, HealthFoldersAndPreflight) {
  const auto health = send("GET", "/v1/health?x=1");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"api_version\":2,\"ok\":true,\"port\":" + std::to_string(port()) +
                             ",\"service\":\"quillora-local-api\"}");
  EXPECT_EQ(health.header("Connection"), "close");
  EXPECT_EQ(health.header("Cache-Control"), "no-store");
  EXPECT_FALSE(health.header("Access-Control-Allow-Origin"));

  // Covers the folders that are hidden: `assets`, `.trash` and the sync and library folders, with
  // all that lies below them. `Assets` is spelled differently and stays, and `a` is listed
  // although its one subfolder is not.
  for (const char* dir : {"beta", "Alpha/inner", "assets/x", "a/.trash/y", "_quillora_library", "Assets",
                          "网页采集", "_quillora_sync_v3/z"})
    fs::create_directories(env.notes() / dir);
  const auto folders = send("GET", "/v1/folders");
  EXPECT_EQ(folders.status, 200);
  // The default folder comes first, and the others are sorted without regard to case.
  EXPECT_EQ(Json::parse(folders.body)["folders"],
            Json::parse(R"(["网页采集","a","Alpha","Alpha/inner","Assets","beta"])"));
  EXPECT_EQ(Json::parse(folders.body)["default"], "网页采集");

  // Carries no Authorization header: a browser sends a preflight without it, so this route has to
  // answer before the key is checked.
  http::Request pre;
  pre.method = "OPTIONS";
  pre.url = url("/v1/clips");
  pre.headers = {{"Origin", std::string(kOrigin)}};
  const auto preflight = http::send(pre);
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("Content-Length"), "0");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), kOrigin);
  EXPECT_EQ(preflight.header("Vary"), "Origin");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "POST, GET, OPTIONS");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "Authorization, Content-Type");
}

TEST(LocalApiFolders, ListsBelowAFolderNamedAssetsAndStopsAt500) {
  CliEnv env;
  // The path above the notes folder contains a reserved name. The filter must judge paths relative
  // to the notes folder, or it would hide everything here.
  const fs::path notes = env.root() / "assets" / "notes";
  fs::create_directories(notes / "kept");
  // The default folder is offered although the test has not created it.
  EXPECT_EQ(list_clip_folders(notes), (std::vector<std::string>{"网页采集", "kept"}));
  // With `kept` and the default folder this makes 512 candidates, more than the list may hold.
  for (int i = 0; i < 510; ++i) fs::create_directories(notes / ("d" + std::to_string(i)));
  EXPECT_EQ(list_clip_folders(notes).size(), kMaxClipFolders);
  EXPECT_EQ(testing::thrown_text([&] { list_clip_folders(env.root() / "missing"); }),
            "notes directory is not available");
}

TEST_F(LocalApi, ClipRouteSavesTheNoteAndAnswers201) {
  // In these raw strings `\\` and `\n` reach the server as JSON escapes. The folder therefore
  // arrives with one backslash, which becomes a slash and gives two nested folders.
  const std::string body = R"({"url":" https://example.org/a ","title":"接口剪藏","tags":["#x"],"folder":"收件\\箱",)"
                           R"("capture":{"kind":"article","markdown":"# Heading\n\nArticle body here."}})";
  const auto r = send("POST", "/v1/clips", body,
                      {{"Content-Type", "application/json; charset=utf-8"}, {"Origin", std::string(kOrigin)}});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), kOrigin);
  const Json answer = Json::parse(r.body);
  EXPECT_EQ(answer["ok"], true);
  const Json& clip = answer["clip"];
  EXPECT_EQ(clip["folder"], "收件/箱");
  EXPECT_EQ(clip["source_url"], "https://example.org/a");
  const fs::path file = clip["file_path"].get<std::string>();
  EXPECT_EQ(file.parent_path(), env.notes() / "收件" / "箱");
  EXPECT_NE(env.read(file).find("Article body here."), std::string::npos);
  // Takes the queued actions as the main program would; one clip must have queued exactly one
  // refresh.
  const auto queued = drain_pending_actions();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["action"], "refresh");
  EXPECT_EQ(queued[0]["path"], file.string());
}

TEST_F(LocalApi, StopIsPromptAndThePortRebinds) {
  EXPECT_TRUE(health_served());
  const std::uint16_t used = port();
  // rfind with position 0 tests for a prefix, so the system may add details after its message.
  EXPECT_EQ(testing::thrown_text([&] { start_local_api_server("x", "t", used); })
                .rfind(std::string(kStartFailed) + "Address already in use", 0),
            0u);
  const auto start = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(server->running());
  server->stop();  // a second stop does nothing
  // The connection served above may still linger in the system on this port, so taking it again at
  // once works only if the listener allows the address to be reused.
  auto again = start_local_api_server(env.notes().string(), "t", used);
  EXPECT_TRUE(again->running());
}

// Clips against loopback pages whose images the peer holds back.
class LocalApiClips : public LocalApi {
 protected:
  // The base part comes first, as it starts the server. The settings are put in place afterwards
  // and are used by clips that run later in the same process.
  void SetUp() override {
    LocalApi::SetUp();
    auto settings = web.settings();
    // The client's 30 seconds and the peer's 60 are far longer than the bounds in the tests, so an
    // early end can come from the stop and not from a timeout or an answer.
    settings.image_timeout = std::chrono::seconds(30);
    clip::set_web_clip_settings(std::make_shared<clip::ClipSettings>(settings));
    testing::ScriptedResponse stall{200, {{"Content-Type", "image/png"}}, testing::png_bytes(50)};
    stall.delay = std::chrono::seconds(60);
    web.pages.route("/img/stall.png", stall);
  }
  // The settings are held outside the fixture and would otherwise stay in force for later tests.
  void TearDown() override { clip::set_web_clip_settings(nullptr); }
  std::string clip_body(std::string_view folder, std::string_view markdown) const {
    Json body = Json::object();
    body["url"] = web.at("x.localhost", "/page");
    body["folder"] = std::string(folder);
    body["capture"] = Json{{"kind", "article"}, {"markdown", std::string(markdown)}};
    return body.dump();
  }
  testing::WebSitePeer web;
};

TEST_F(LocalApiClips, AFolderThroughALinkIsRefusedAndNothingIsWritten) {
  testing::TempDir outside;
  // `lnk/sub` looks harmless as text and passes the check of the request; the refusal needs a look
  // at the real folders.
  fs::create_directory_symlink(outside.path(), env.notes() / "lnk");
  const auto r = send("POST", "/v1/clips", clip_body("lnk/sub", "Article body here."),
                      {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Json::parse(r.body)["error"], path_policy::kOutsideRoot);
  // Not even the subfolder `sub` was made beyond the link, so the check runs before folders are
  // created.
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_TRUE(health_served());
}

TEST_F(LocalApiClips, StopEndsAClipWhoseImagesStall) {
  http::Response answer;
  std::string failed;
  // The request blocks until it is answered, so it gets its own thread and the test can stop the
  // server meanwhile.
  std::thread client([&] {
    try {
      answer = send("POST", "/v1/clips",
                    clip_body("Web", "Article body here.\n\n![s](" + web.image_url("stall.png") + ")"),
                    {{"Content-Type", "application/json"}});
    } catch (const std::exception& e) {
      // An exception that left the thread would end the whole program, so its text is kept for the
      // failure message.
      failed = e.what();
    }
  });
  // Waits up to 5 seconds for the image request to reach the peer. A stop before that would find
  // the clip in an earlier step and test something else.
  for (int i = 0; i < 500 && web.pages.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(web.pages.requests().empty()) << "the clip never asked for its image";
  const auto start = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  // The client thread writes `answer` and `failed`, so they may be read after this join and not
  // before.
  client.join();
  // The clip ended as a stopped one does: saved, the image left on the web.
  EXPECT_EQ(answer.status, 201) << answer.body << failed;
  // The check above does not end the test, so this guards the parsing against an answer without a
  // clip.
  if (answer.status == 201) {
    const fs::path file = Json::parse(answer.body)["clip"]["file_path"].get<std::string>();
    EXPECT_NE(env.read(file).find("![s](" + web.image_url("stall.png") + ")"), std::string::npos);
  }
}

TEST_F(LocalApiClips, QuickRoutesAnswerWhileAClipWaitsAndFurtherClipsQueueOrGet503) {
  // Builds the raw request so that the test decides when to read the answer; the length is taken
  // from the body as encoded.
  const auto clip_request = [&](std::string_view markdown) {
    const std::string body = clip_body("Web", markdown);
    return "POST /v1/clips HTTP/1.1\r\n" + host() + auth() + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // This clip keeps the clip work occupied until the stop, so those sent later have to wait.
  RawClient stalled(port());
  ASSERT_TRUE(stalled.send(clip_request("Article body here.\n\n![s](" + web.image_url("stall.png") + ")")));
  for (int i = 0; i < 500 && web.pages.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(web.pages.requests().empty()) << "the clip never asked for its image";

  std::vector<std::unique_ptr<RawClient>> waiting;
  // Fills the queue exactly to its limit, which makes the next clip the first one refused.
  for (std::size_t i = 0; i < kMaxWaitingClips; ++i) {
    waiting.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(waiting.back()->send(clip_request("Waiting clip " + std::to_string(i) + ".")));
  }
  // Answered while the clip waits on its image (the loop took the waiting clips before it).
  EXPECT_TRUE(health_served());
  EXPECT_EQ(raw_exchange(port(), "GET /v1/folders HTTP/1.1\r\n" + host() + auth() + "\r\n").status, 200);
  // A full queue answers at once and tells the client when to try again, instead of holding the
  // connection.
  const auto refused = raw_exchange(port(), clip_request("One clip too many."));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Retry-After"), std::to_string(kClipRetrySeconds));
  EXPECT_EQ(body_of(refused)["error"], kClipBusy);

  server->stop();
  EXPECT_EQ(stalled.read_response().status, 201);  // a stopped clip is saved without its image
  // The waiting clips had not begun, so on a stop they are refused rather than saved; the running
  // one is finished first.
  for (auto& w : waiting) EXPECT_EQ(w->read_response().status, 503);
}

}  // namespace
}  // namespace quillora::local_api
