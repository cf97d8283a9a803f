/*
 * Runs the Microsoft Graph notes client and the mail-folder notes reader against a scripted TLS
 * peer in the same process. A test queues responses, calls a client function, then checks the
 * returned value or the error's kind and text, and often the requests the peer recorded. Responses
 * are consumed in the order queued, and recorded requests pile up over a test, so indexes and
 * counts run from the start of that test. The fixture points the shared endpoint settings at the
 * peer and resets them at the end. It also shrinks the client's unit of waiting, so that back-off
 * can be measured in milliseconds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/http_peer.h"
#include "support/temp_dir.h"
#include "cloud_office/graph.h"
#include "sync/outlook_notes/mail_notes.h"

namespace quillora::cloud_office {

using sync::outlook_notes::check_mail_next_link;
using sync::outlook_notes::is_sticky_note;
using sync::outlook_notes::kMessageClassExpand;
using sync::outlook_notes::list_mail_notes;
using sync::outlook_notes::mail_notes_url;
using sync::outlook_notes::parse_mail_note;
using sync::outlook_notes::read_mail_note;
using sync::outlook_notes::verify_mail_note_version;

namespace {

using namespace std::chrono_literals;
using quillora::testing::HttpPeer;
using quillora::testing::RecordedRequest;
using quillora::testing::ScriptedResponse;
using Kind = OutlookSyncError::Kind;
using Clock = std::chrono::steady_clock;

// The defaults give an empty body and no headers. Dropped connections and oversized bodies need
// other fields, so those tests fill in a ScriptedResponse themselves.
ScriptedResponse answer(int status, std::string body = {}, quillora::testing::HeaderList headers = {}) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Member order matters here: certs is declared before peer because the peer is constructed from
// it. The destructor body resets the endpoints before any member is destroyed, so the shared
// settings stop naming the peer and the CA file while both still exist.
class OutlookGraph : public ::testing::Test {
 protected:
  OutlookGraph() : certs(quillora::testing::make_test_certificates()), peer({}, certs) {
    // The temporary stream closes at the end of this statement, so the CA file is complete before
    // its path is published below.
    std::ofstream(dir / "ca.pem") << certs.ca_pem;
    endpoints::Endpoints e;
    e.graph_global = peer.url("/v1.0");
    e.ca_file = (dir / "ca.pem").string();
    // Retry waits are counted in this unit, so a Retry-After of 5 becomes 200 ms here instead of
    // five seconds.
    e.graph_time_unit = 40ms;
    e.graph_request_timeout = 60'000ms;
    e.graph_connect_timeout = 1'000ms;
    endpoints::set(e);
  }
  ~OutlookGraph() override { endpoints::reset(); }

  // This session holds a bare token and no way to renew it, so a 401 ends a call after one
  // request.
  GraphSession plain() {
    auto s = outlook_graph_client("token-plain");
    EXPECT_TRUE(s);
    return std::move(*s);
  }

  // Only the URL is set. Method, body and version marker keep their defaults, which makes the
  // request a read that may be repeated.
  GraphRequest get(std::vector<std::string> segments, GraphSession& s) { return {graph_url(s, segments)}; }

  std::vector<Clock::time_point> times;
  quillora::testing::TempDir dir;
  quillora::testing::TestCertificates certs;
  HttpPeer peer;
};

// Covers the three shapes of a success: a JSON body is parsed, 204 gives a JSON null, and a 200
// with an empty body is a format error rather than a null.
TEST_F(OutlookGraph, SendsTheFixedHeadersAndMapsSuccessBodies) {
  auto s = plain();
  peer.enqueue(answer(200, R"({"id":"me"})"));
  peer.enqueue(answer(204));
  peer.enqueue(answer(200));
  auto me = graph_send(s, get({"me"}, s));
  ASSERT_TRUE(me);
  EXPECT_EQ((*me)["id"], "me");
  // The fields are URL, method, body and version marker. The marker travels as If-Match, so the
  // server can refuse the write if the note has changed since it was read.
  auto none = graph_send(s, {graph_url(s, {"me", "notes", "n1"}), "DELETE", std::nullopt, "W/\"e1\""});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  auto empty = graph_send(s, get({"me", "notes"}, s));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "Microsoft 备忘录响应格式错误");
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/v1.0/me");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-plain");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  // Asks Graph for immutable ids, which stay the same when an item moves between folders of the
  // mailbox.
  EXPECT_EQ(requests[0].header("Prefer"), "IdType=\"ImmutableId\"");
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].header("If-Match"), "W/\"e1\"");

  // An empty marker is not the same as an absent one: it means the server gave no version, and the
  // write is refused before it is sent. The request count therefore stays at three.
  auto refused = graph_send(s, {graph_url(s, {"me", "notes", "n1"}), "PATCH", Json{{"a", 1}}, ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "服务器未返回版本号，拒绝无条件覆盖备忘录");
  EXPECT_EQ(peer.requests().size(), 3u);
}

TEST_F(OutlookGraph, StatusesMapToKindsAndErrorBodiesAreCapped) {
  auto s = plain();
  const struct {
    int status;
    Kind kind;
  } fixed[] = {{401, Kind::SignInExpired}, {404, Kind::NotFound}, {409, Kind::PreconditionFailed},
               {412, Kind::PreconditionFailed}, {410, Kind::CursorExpired}};
  // 409 and 412 share one kind, so callers handle both as a version conflict.
  for (const auto& f : fixed) {
    peer.enqueue(answer(f.status, "{}"));
    auto r = graph_send(s, get({"me", "notes", "x"}, s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, f.kind) << f.status;
  }
  // The request id goes out in upper case and is looked for in lower case below, so the client has
  // to normalise it before putting it in the text.
  peer.enqueue(answer(403, R"({"error":{"code":"ErrorAccessDenied","message":"Access is denied"}})",
                      {{"request-id", "0F8FAD5B-D9CB-469F-A165-70867728950E"}}));
  auto denied = graph_send(s, get({"me", "notes", "x"}, s));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind, Kind::AccessDenied);
  EXPECT_NE(denied.error().text.find("ErrorAccessDenied"), std::string::npos);
  EXPECT_NE(denied.error().text.find("0f8fad5b-d9cb-469f-a165-70867728950e"), std::string::npos);

  // 70,000 bytes of JSON: reading stops at 64 KiB, so the body counts as none.
  std::string big = R"({"error":{"code":"NotSupported","message":")" + std::string(70'000, 'a') + "\"}}";
  // The same NotSupported code in a short body is recognised and makes a delta listing fall back.
  // Here it lies in a body that is cut off, so the text has to say that the code was not
  // recognised.
  peer.enqueue(answer(400, big));
  auto delta = graph_send(s, get({"me", "notes", "delta"}, s));
  ASSERT_FALSE(delta);
  EXPECT_EQ(delta.error().kind, Kind::Message);
  EXPECT_EQ(delta.error().text, "Microsoft 备忘录读取增量失败（HTTP 400，未识别错误码）");

  // Redirects reach the explanation.
  peer.enqueue(answer(302, "", {{"Location", "https://elsewhere.example/"}}));
  auto moved = graph_send(s, get({"me"}, s));
  ASSERT_FALSE(moved);
  // The text names the operation according to the URL: reading the account for /me, reading the
  // delta for /me/notes/delta above.
  EXPECT_EQ(moved.error().text, "Microsoft 备忘录读取账号失败（HTTP 302，未识别错误码）");

  ScriptedResponse huge;
  // This is 25,165,825 bytes, one more than 24 MiB. The failure must be reported as a response
  // that is too large, not as malformed JSON.
  huge.filler_bytes = 24u * 1024 * 1024 + 1;
  peer.enqueue(huge);
  auto large = graph_send(s, get({"me", "notes"}, s));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().text, "Microsoft 备忘录响应过大");
}

TEST_F(OutlookGraph, ReadsAreRepeatedWithBackOffAndWritesSentOnce) {
  auto s = plain();
  ScriptedResponse drop;
  drop.drop_connection = true;
  // Two dropped connections and then an answer: a read gets three attempts, and the third one
  // succeeds.
  peer.enqueue(drop);
  peer.enqueue(drop);
  peer.enqueue(answer(200, "[1]"));
  const auto start = Clock::now();
  auto third = graph_send(s, get({"me", "notes"}, s));
  const auto took = Clock::now() - start;
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_EQ(*third, Json::array({1}));
  // With a 40 ms unit that is 20 ms + 40 ms. Only a lower bound is checked, because a busy machine
  // can make the call slower but not faster.
  EXPECT_GE(took, 60ms);  // half a unit, then a whole one
  EXPECT_EQ(peer.requests().size(), 3u);

  // After a dropped connection the client cannot know whether the server applied the write, and a
  // repeated POST could create a second note. The write is therefore reported as failed at once.
  peer.enqueue(drop);
  auto write = graph_send(s, {graph_url(s, {"me", "notes"}), "POST", Json::object()});
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().text, "Microsoft 网络连接失败；本地笔记和待同步状态已保留，请稍后重试");
  // A 503 would be retried for a read, but a PATCH gets one attempt even with a version marker.
  // The total of five below is three reads, one POST and one PATCH.
  peer.enqueue(answer(503));
  auto patch = graph_send(s, {graph_url(s, {"me", "notes", "n"}), "PATCH", Json::object(), "e"});
  ASSERT_FALSE(patch);
  EXPECT_EQ(patch.error().text, "Microsoft 暂时不可用（HTTP 503），稍后重试");
  EXPECT_EQ(peer.requests().size(), 5u);
}

TEST_F(OutlookGraph, RetryAfterDecidesTheWait) {
  auto s = plain();
  // Zero is raised to one unit, a leading plus sign is accepted, and 11 is too long to wait for,
  // so the call gives up. A negative number, an HTTP date and a missing header all fall back to
  // two units.
  const struct {
    std::optional<std::string> retry_after;
    int units;  // the wait before the second attempt; -1: no second attempt
  } cases[] = {{"0", 1}, {"+3", 3}, {"5", 5}, {"11", -1}, {"-1", 2}, {"Tue, 15 Dec 2026 18:00:00 GMT", 2},
               {std::nullopt, 2}};
  for (const auto& c : cases) {
    // Requests pile up over the loop, so each case counts from its own starting point.
    const std::size_t before = peer.requests().size();
    quillora::testing::HeaderList h;
    if (c.retry_after) h.emplace_back("Retry-After", *c.retry_after);
    peer.enqueue(answer(429, "", h));
    peer.enqueue(answer(200, "{}"));
    const auto start = Clock::now();
    auto r = graph_send(s, get({"me"}, s));
    const auto took = Clock::now() - start;
    // Giving up leaves the queued 200 unused. The extra call at the end of this branch consumes
    // it, otherwise the next case would receive it in place of its 429.
    if (c.units < 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "Microsoft 暂时不可用（HTTP 429），稍后重试");
      EXPECT_EQ(peer.requests().size(), before + 1);
      (void)graph_send(s, get({"me"}, s));  // take the unused answer
      continue;
    }
    ASSERT_TRUE(r) << c.retry_after.value_or("<none>");
    EXPECT_GE(took, c.units * 40ms) << c.retry_after.value_or("<none>");
    // The upper bound shows that the header is counted in units: a value of 5 must end within 200
    // ms + 1,000 ms, while five real seconds would overshoot it.
    EXPECT_LT(took, c.units * 40ms + 1'000ms);
  }
  // Three 503s with Retry-After 5: two waits, then the unavailable text.
  for (int i = 0; i < 3; ++i) peer.enqueue(answer(503, "", {{"Retry-After", "5"}}));
  const auto start = Clock::now();
  auto r = graph_send(s, get({"me"}, s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Microsoft 暂时不可用（HTTP 503），稍后重试");
  // Two waits of 5 units at 40 ms each make 400 ms.
  EXPECT_GE(Clock::now() - start, 400ms);
}

TEST_F(OutlookGraph, RetryAfterZeroWaitsOneRealSecond) {
  // Starting from the current settings keeps the peer's URL and CA file and changes the time unit
  // alone. The fixture's destructor undoes this as well.
  endpoints::Endpoints e = endpoints::current();
  e.graph_time_unit = 1'000ms;
  endpoints::set(e);
  auto s = plain();
  peer.enqueue(answer(503, "", {{"Retry-After", "0"}}));
  peer.enqueue(answer(200, "{}"));
  const auto start = Clock::now();
  ASSERT_TRUE(graph_send(s, get({"me"}, s)));
  EXPECT_GE(Clock::now() - start, 1'000ms);
}

TEST_F(OutlookGraph, AStopEndsAWaitAtOnceWithNothingMoreSent) {
  auto s = plain();
  std::stop_source stop;
  // The token has to be in the session before the call starts, since the wait inside graph_send is
  // what watches it.
  s.stop = stop.get_token();
  // Ten units are a 400 ms wait. The stop comes roughly 50 ms into it, so a wait that ignored the
  // stop would last about 350 ms longer and miss the 300 ms limit below.
  peer.enqueue(answer(503, "", {{"Retry-After", "10"}}));
  Clock::time_point stopped{};
  std::thread stopper([&] {
    // Stop inside the wait: once the first answer is in.
    for (int i = 0; i < 500 && peer.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    stopped = Clock::now();
    stop.request_stop();
  });
  auto r = graph_send(s, get({"me"}, s));
  // Taken before the join, so the time spent joining is not counted. The thread writes stopped,
  // and the join makes it safe to read afterwards.
  const auto ended = Clock::now();
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_LT(ended - stopped, 300ms);
  EXPECT_EQ(peer.requests().size(), 1u);
}

// The id n/1 contains a slash on purpose: it must appear as %2F in every path, or it would split
// into two segments and name another resource.
TEST_F(OutlookGraph, NotesAreReadWithEveryAttachmentPage) {
  auto s = plain();
  const std::string attachments = peer.url("/v1.0/me/notes/n%2F1/attachments");
  peer.enqueue(answer(200, Json{{"id", "n/1"},
                                {"@odata.etag", "W/\"7\""},
                                {"attachments", {{{"id", "a1"}, {"contentBytes", "QQ=="}}}},
                                {"attachments@odata.nextLink", attachments + "?$skip=1"}}
                               .dump()));
  // This page lists a2 without contentBytes, so the client has to fetch that attachment by itself,
  // which is the third request. The attachment a1 came with its content and is not fetched again.
  peer.enqueue(answer(200, Json{{"value", {{{"id", "a2"}}}}}.dump()));
  peer.enqueue(answer(200, Json{{"id", "a2"}, {"contentBytes", "Qg=="}}.dump()));
  auto note = list_note_attachments(s, "n/1");
  ASSERT_TRUE(note) << note.error().text;
  ASSERT_EQ(note->attachments.size(), 2u);
  EXPECT_EQ(note->attachments[1]["contentBytes"], "Qg==");
  // Fields without a member of their own, such as the version marker, are kept in extra.
  EXPECT_EQ(note->extra.at("@odata.etag"), "W/\"7\"");
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/v1.0/me/notes/n%2F1?%24expand=attachments");
  EXPECT_EQ(requests[2].target, "/v1.0/me/notes/n%2F1/attachments/a2");

  const struct {
    std::string next;
    const char* text;
  } bad[] = {{peer.url("/v1.0/me/notes/other/attachments"), "Microsoft 附件分页指向了另一条备忘录"},
             {attachments, "Microsoft 附件分页循环，已停止同步"}};
  for (const auto& b : bad) {
    peer.enqueue(answer(200, Json{{"id", "n/1"}, {"attachments@odata.nextLink", b.next}}.dump()));
    // The looping case needs a second response. The first link is a proper one and is followed;
    // the loop shows only when that page names the same URL again.
    if (std::string(b.text).find("循环") != std::string::npos)
      peer.enqueue(answer(200, Json{{"value", Json::array()}, {"@odata.nextLink", attachments}}.dump()));
    auto r = list_note_attachments(s, "n/1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, b.text);
  }
  peer.enqueue(answer(200, R"({"subject":"no id"})"));
  auto invalid = list_note_attachments(s, "n");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text, "Microsoft 未返回有效的备忘录");
}

TEST_F(OutlookGraph, FullListingFollowsCheckedPagesToTheEnd) {
  auto s = plain();
  const std::string notes = peer.url("/v1.0/me/notes");
  peer.enqueue(answer(200, Json{{"value", {{{"id", "a"}, {"@odata.etag", "W/\"1\""}}}},
                                {"@odata.nextLink", notes + "?$skiptoken=2"}}.dump()));
  peer.enqueue(answer(200, Json{{"value", {{{"id", "b"}}}}}.dump()));
  auto listing = list_notes_full(s);
  ASSERT_TRUE(listing) << listing.error().text;
  ASSERT_EQ(listing->notes.size(), 2u);
  EXPECT_EQ(listing->notes[0].extra.at("@odata.etag"), "W/\"1\"");
  // A full listing gets this fixed cursor instead of a link from the server. Passing it to
  // list_notes_delta later asks for another full listing.
  EXPECT_EQ(listing->cursor, "quillora:outlook-notes:full-snapshot:v1");
  EXPECT_EQ(peer.requests()[0].target, "/v1.0/me/notes?%24select=id&%24top=100");

  // Each page breaks one rule for going on. The first links back to the request that produced it.
  // An empty link is an error and not the end of the list, because a partial listing taken as
  // complete could make the remaining notes look deleted.
  const struct {
    Json page;
    const char* text;
  } bad[] = {
      {Json{{"value", {{{"id", "a"}}}}, {"@odata.nextLink", notes + "?%24select=id&%24top=100"}},
       "Microsoft 备忘录列表分页异常，已停止同步"},
      {Json{{"value", Json::object()}}, "Microsoft 缺少完整备忘录列表，未确认同步完成"},
      {Json{{"value", {{{"subject", "x"}}}}}, "Microsoft 备忘录列表数据无效"},
      {Json{{"value", Json::array()}, {"@odata.nextLink", ""}}, "Microsoft 备忘录列表分页地址无效"},
      {Json{{"value", Json::array()}, {"@odata.nextLink", notes + "/delta"}}, "Microsoft 列表分页指向了其他接口，已停止同步"},
      {Json{{"value", Json::array()}, {"@odata.nextLink", "https://elsewhere.example/v1.0/me/notes"}},
       "Microsoft 返回了不可信的备忘录分页地址"},
  };
  for (const auto& b : bad) {
    peer.enqueue(answer(200, b.page.dump()));
    auto r = list_notes_full(s);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().text, b.text);
  }
  // A null pointer stands for a page without a delta link and gives an error; a string comes back
  // unchanged.
  EXPECT_FALSE(require_delta_link(nullptr));
  const Json link = "https://g/v1.0/me/notes/delta?token=1";
  EXPECT_EQ(require_delta_link(&link), link.get<std::string>());
}

TEST_F(OutlookGraph, DeltaListingFollowsPagesAndKeepsTheDeltaLinkAsSent) {
  auto s = plain();
  const std::string delta = peer.url("/v1.0/me/notes/delta");
  // The lower-case %7e is deliberate. Parsing and rewriting the URL could turn it into %7E or a
  // plain tilde, and the link has to be stored and requested exactly as the server sent it.
  const std::string link = delta + "?$deltatoken=T%7e1";
  peer.enqueue(answer(200, Json{{"value", {{{"id", "a"}, {"subject", "S"}, {"body", {{"contentType", "html"}, {"content", "B"}}}}}},
                                {"@odata.nextLink", delta + "?$skiptoken=2"}}.dump()));
  // The next link here is a number. Because the page also has a delta link, the listing ends
  // normally instead of failing on it.
  peer.enqueue(answer(200, Json{{"value", {{{"id", "b"}, {"@removed", {{"reason", "deleted"}}}}}},
                                {"@odata.nextLink", 5}, {"@odata.deltaLink", link}}.dump()));
  auto listing = list_notes_delta(s, std::nullopt);
  ASSERT_TRUE(listing) << listing.error().text;
  ASSERT_EQ(listing->notes.size(), 2u);
  // A live note's body is left with its page: the round reads it in full.
  EXPECT_EQ(listing->notes[0].id, "a");
  EXPECT_EQ(listing->notes[0].subject, "");
  EXPECT_FALSE(listing->notes[0].body);
  EXPECT_TRUE(listing->notes[1].removed);
  EXPECT_EQ(listing->cursor, link);
  ASSERT_EQ(peer.requests().size(), 2u);
  EXPECT_EQ(peer.requests()[0].target, "/v1.0/me/notes/delta");

  // The stored cursor is requested itself; the snapshot cursor reads the full listing.
  peer.enqueue(answer(200, Json{{"value", Json::array()}, {"@odata.deltaLink", link}}.dump()));
  ASSERT_TRUE(list_notes_delta(s, link));
  EXPECT_EQ(peer.requests()[2].target, "/v1.0/me/notes/delta?$deltatoken=T%7e1");
  peer.enqueue(answer(200, Json{{"value", {{{"id", "c"}}}}}.dump()));
  auto full = list_notes_delta(s, std::string(kFullSnapshotCursor));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->cursor, kFullSnapshotCursor);
  EXPECT_EQ(peer.requests()[3].target, "/v1.0/me/notes?%24select=id&%24top=100");
}

TEST_F(OutlookGraph, DeltaListingFailuresAndFallBack) {
  auto s = plain();
  const std::string delta = peer.url("/v1.0/me/notes/delta");
  // Untrusted or unreadable stored cursors fail before any request.
  for (const auto& [cursor, text] : std::vector<std::pair<std::string, std::string>>{
           {"https://elsewhere.example/v1.0/me/notes/delta", "Microsoft 返回了不可信的备忘录分页地址"},
           {peer.url("/v1.0/me/drive"), "Microsoft 返回了不可信的备忘录分页地址"},
           {"not a url", "无效的 Microsoft 分页地址"}}) {
    // The second cursor names the right host but another resource, so the path is checked as well
    // as the host. Refusing before sending keeps the access token from reaching a foreign server.
    auto r = list_notes_delta(s, cursor);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, text);
  }
  EXPECT_TRUE(peer.requests().empty());

  // A last page with neither a next link nor a delta link is a failure: without a new cursor the
  // sync cannot be confirmed as complete.
  const struct {
    Json page;
    const char* text;
  } bad[] = {
      {Json{{"value", Json::array()}, {"@odata.nextLink", delta}}, "Microsoft 备忘录分页异常，已停止同步"},
      {Json{{"items", Json::array()}}, "Microsoft 缺少备忘录列表"},
      {Json{{"value", {"text"}}}, "Microsoft 备忘录数据无效"},
      {Json{{"value", Json::array()}}, "Microsoft 缺少增量游标，未确认同步完成"},
      {Json{{"value", Json::array()}, {"@odata.deltaLink", "https://elsewhere.example/v1.0/me/notes/delta"}},
       "Microsoft 返回了不可信的备忘录分页地址"},
  };
  for (const auto& b : bad) {
    peer.enqueue(answer(200, b.page.dump()));
    // The walk starts from the delta URL itself, so the first bad page, which links to that same
    // URL, is already a loop.
    auto r = list_notes_delta(s, delta);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().text, b.text);
  }

  // 410 is passed on; 404 and an unsupported 400 fall back to the full listing.
  peer.enqueue(answer(410));
  // Nothing but the 410 is queued, since the client must not start a full listing by itself here;
  // the caller sees the kind and decides.
  auto expired = list_notes_delta(s, delta);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind, Kind::CursorExpired);
  for (auto failing : {answer(404), answer(400, R"({"error":{"code":"NotSupported","message":"x"}})")}) {
    const std::size_t before = peer.requests().size();
    peer.enqueue(failing);
    peer.enqueue(answer(200, Json{{"value", {{{"id", "z"}}}}}.dump()));
    auto r = list_notes_delta(s, std::nullopt);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->cursor, kFullSnapshotCursor);
    ASSERT_EQ(r->notes.size(), 1u);
    // The request at index before is the failed delta attempt, and the one after it is the full
    // listing that replaces it.
    EXPECT_EQ(peer.requests()[before + 1].target, "/v1.0/me/notes?%24select=id&%24top=100");
  }
}

TEST_F(OutlookGraph, DiagnoseRequestMapsStatusesWithoutRefreshing) {
  auto s = plain();
  peer.enqueue(answer(200, R"({"value":[]})"));
  peer.enqueue(answer(401));
  auto ok = diagnose_request(s, get({"me", "notes"}, s));
  ASSERT_TRUE(ok);
  EXPECT_TRUE((*ok)["value"].is_array());
  // The 401 comes straight back as an expired sign-in. Two calls make exactly two requests, so
  // nothing was retried.
  auto expired = diagnose_request(s, get({"me", "notes"}, s));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind, Kind::SignInExpired);
  EXPECT_EQ(peer.requests().size(), 2u);
}

// Adds sessions that can renew their token. The callbacks read the members below when they run,
// not when the session is opened, so a test steers the next refresh by setting them. They capture
// this, so a session must not be used after its fixture is gone.
class RefreshingGraph : public OutlookGraph {
 protected:
  // The argument is the token's remaining life in seconds. With 120 or less the token is renewed
  // before sending; with 125 or more it is used as it is.
  GraphSession refreshing(std::int64_t expires_in) {
    Credentials c;
    c.account_id = "acct";
    c.access_token = "old";
    c.expires_at = static_cast<std::int64_t>(std::time(nullptr)) + expires_in;
    auto s = open_graph_session(
        c,
        [this](Credentials held, std::stop_token) -> std::expected<Credentials, std::string> {
          // The delay keeps a refresh running long enough for a second thread to arrive during it,
          // which would expose a duplicate refresh.
          std::this_thread::sleep_for(50ms);
          // Counted before the failure branch, so failed refreshes count too. The number also goes
          // into the token: the first refresh yields new-1.
          ++refreshes;
          if (fail_refresh) return std::unexpected(std::string("刷新失败"));
          held.access_token = "new-" + std::to_string(refreshes.load());
          held.account_id = refreshed_account;
          held.expires_at = static_cast<std::int64_t>(std::time(nullptr)) + 3600;
          return held;
        },
        [this](const Credentials&) { return permission_error; });
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  // Atomic because threads sharing a session may reach the refresh callback concurrently.
  std::atomic<int> refreshes{0};
  bool fail_refresh = false;
  // Any value other than acct imitates a refresh that returns someone else's credentials, which
  // the session must reject.
  std::string refreshed_account = "acct";
  // Empty means the renewed credentials are sufficient; a text rejects them and becomes the error
  // of the call.
  std::optional<std::string> permission_error;
};

TEST_F(RefreshingGraph, TokensExpiringWithinTheMarginAreRenewedOnce) {
  // A handler is used instead of the queue because two threads send at once and their order is not
  // fixed.
  peer.set_handler([](const RecordedRequest&) { return answer(200, "{}"); });
  // The five seconds above 120 leave room for the time that passes between computing the expiry
  // and checking it.
  auto later = refreshing(125);
  ASSERT_TRUE(graph_send(later, get({"me"}, later)));
  EXPECT_EQ(refreshes.load(), 0);
  EXPECT_EQ(peer.requests().back().header("Authorization"), "Bearer old");

  // Both threads share this session. Whichever comes second must wait for the running refresh or
  // find the new token, so the count is one and not two.
  auto due = refreshing(120);
  std::thread other([&] { EXPECT_TRUE(graph_send(due, get({"me"}, due))); });
  ASSERT_TRUE(graph_send(due, get({"me"}, due)));
  other.join();
  EXPECT_EQ(refreshes.load(), 1);
  EXPECT_EQ(peer.requests().back().header("Authorization"), "Bearer new-1");
}

TEST_F(RefreshingGraph, OneForcedRefreshAfterA401) {
  // The token is far from expiry, so only the 401 can cause the refresh.
  auto s = refreshing(3600);
  peer.enqueue(answer(401));
  peer.enqueue(answer(200, R"({"ok":true})"));
  auto r = graph_send(s, get({"me"}, s));
  ASSERT_TRUE(r);
  EXPECT_EQ(refreshes.load(), 1);
  const auto requests = peer.requests();
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer old");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer new-1");

  // A second 401 after the forced refresh ends the call, which prevents an endless cycle of
  // refreshing and resending. The total of two refreshes is one for each call so far.
  peer.enqueue(answer(401));
  peer.enqueue(answer(401));
  auto again = graph_send(s, get({"me"}, s));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Kind::SignInExpired);
  EXPECT_EQ(refreshes.load(), 2);

  auto token_only = plain();
  peer.enqueue(answer(401));
  auto once = graph_send(token_only, get({"me"}, token_only));
  ASSERT_FALSE(once);
  // Two calls of two requests each, plus the single one from the session that cannot refresh.
  EXPECT_EQ(peer.requests().size(), 5u);
}

TEST_F(RefreshingGraph, AFailedRefreshKeepsTheHeldCredentials) {
  const struct {
    bool fail;
    std::string account;
    std::optional<std::string> permission;
    std::string text;
  } cases[] = {{true, "acct", std::nullopt, "刷新失败"},
               {false, "someone-else", std::nullopt, "刷新账号与本次同步不一致，已停止同步"},
               {false, "acct", "缺少写入权限", "缺少写入权限"}};
  for (const auto& c : cases) {
    fail_refresh = c.fail;
    refreshed_account = c.account;
    permission_error = c.permission;
    // Ten seconds left forces a refresh before sending. When it fails the call ends there, so the
    // old token is neither sent nor replaced.
    auto s = refreshing(10);
    const std::size_t sent = peer.requests().size();
    auto r = graph_send(s, get({"me"}, s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_EQ(s.credentials->credentials.access_token, "old");
    EXPECT_EQ(peer.requests().size(), sent);
  }
}

// The value is Json rather than a string so that a test can also supply a class of the wrong type.
Json message_class(std::string id, Json value) { return Json::array({Json{{"id", std::move(id)}, {"value", std::move(value)}}}); }

// No version marker is included. Tests that parse the message as a whole note have to add
// @odata.etag themselves.
Json sticky(std::string id, std::string cls = "IPM.StickyNote") {
  return Json{{"id", std::move(id)}, {"singleValueExtendedProperties", message_class("String 0x001A", std::move(cls))}};
}

TEST(MailNoteClass, ClassesAndPropertyIdsAsTheChannelReadsThem) {
  // A class matches regardless of case, either exactly or when a dot follows, so
  // IPM.StickyNote.Custom passes and IPM.StickyNoteX does not. The property number must be
  // hexadecimal: 26 equals 0x1A but is refused. The id 0x10000001A does not fit in 32 bits, and
  // cutting it down to 32 would leave 0x1A and a false match.
  const struct {
    std::string id;
    std::string cls;
    std::optional<bool> sticky;  // none: the class is unreadable
  } cases[] = {
      {"String 0x001A", "IPM.StickyNote", true},  {"String 0x001A", "ipm.stickynote", true},
      {"String 0x001A", "IPM.StickyNote.Custom", true}, {"String 0x001A", "IPM.StickyNoteX", false},
      {"String 0x001A", "IPM.Sticky", false},
      {"string 0x1a", "IPM.StickyNote", true},    {"STRING 0X001A", "IPM.StickyNote", true},
      {"String 0x+1A", "IPM.StickyNote", true},   {" String\t0x1a ", "IPM.StickyNote", true},
      {"String 0x001A x", "IPM.StickyNote", std::nullopt}, {"String 26", "IPM.StickyNote", std::nullopt},
      {"Integer 0x001A", "IPM.StickyNote", std::nullopt}, {"String 0x10000001A", "IPM.StickyNote", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = is_sticky_note(Json{{"singleValueExtendedProperties", message_class(c.id, c.cls)}});
    // An unreadable class is an error and not a plain false, so a note whose class did not arrive
    // is never silently treated as some other kind of item.
    ASSERT_EQ(r.has_value(), c.sticky.has_value()) << c.id << " " << c.cls;
    if (r) {
      EXPECT_EQ(*r, *c.sticky) << c.id << " " << c.cls;
    } else {
      EXPECT_EQ(r.error(), "Microsoft 未返回记录类别，已停止同步；请确认 Mail.ReadWrite 权限和兼容接口");
    }
  }
  EXPECT_FALSE(is_sticky_note(Json{{"id", "m"}}));
  EXPECT_FALSE(is_sticky_note(Json{{"singleValueExtendedProperties", message_class("String 0x001A", 7)}}));
  // Elements that do not name the class are passed over.
  Json two = Json{{"singleValueExtendedProperties",
                   Json::array({Json{{"id", "Integer 0x0E07"}, {"value", "1"}}, Json{{"id", "String 0x1A"}, {"value", "IPM.StickyNote"}}})}};
  EXPECT_EQ(is_sticky_note(two), true);

  // A marker must begin with a quote, or with W/ and a quote, and end with a quote. A lone quote
  // passes because one character meets both conditions. A line break is refused, since the marker
  // is later used as a header value.
  const struct {
    Json etag;
    bool valid;
  } tags[] = {{"W/\"x\"", true}, {"\"x\"", true}, {"\"", true}, {"x", false}, {"W/x\"", false}, {"\"a\nb\"", false}, {5, false}};
  for (const auto& t : tags) {
    Json m = sticky("m1");
    m["@odata.etag"] = t.etag;
    auto note = parse_mail_note(m);
    EXPECT_EQ(note.has_value(), t.valid) << t.etag.dump();
    if (!note) {
      EXPECT_EQ(note.error().text, "Microsoft 未返回有效版本标记，拒绝无条件修改便笺");
    }
  }
  // This message lacks a marker too, yet the error is about its class, so the class is checked
  // first.
  EXPECT_EQ(parse_mail_note(sticky("m", "IPM.Note")).error().text, "Notes 目录记录不是便笺，已停止操作以保护数据");
  Json no_id = sticky("");
  no_id["@odata.etag"] = "\"1\"";
  EXPECT_EQ(parse_mail_note(no_id).error().text, "Microsoft 未返回便笺 ID");
}

TEST_F(OutlookGraph, MailFolderListingFollowsCheckedPagesAndSkipsOtherClasses) {
  auto s = plain();
  // Graph also writes the folder as a key in parentheses. The link check has to accept that form
  // as the same folder as /mailFolders/notes.
  const std::string alt = peer.url("/v1.0/me/mailFolders('notes')/messages");
  peer.enqueue(answer(200, Json{{"value", {sticky("a"), sticky("m", "IPM.Note"), sticky("b", "ipm.stickynote.x")}},
                                {"@odata.nextLink", alt + "?%24skiptoken=2"}}.dump()));
  peer.enqueue(answer(200, Json{{"value", {sticky("c")}}}.dump()));
  auto listing = list_mail_notes(s);
  ASSERT_TRUE(listing) << listing.error().text;
  std::vector<std::string> ids;
  for (const auto& n : listing->notes) ids.push_back(n.id);
  // The message m is left out because of its class, while b stays: its class differs in case and
  // has a dotted suffix.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(listing->cursor, "quillora:outlook-notes:full-snapshot:v1");
  EXPECT_EQ(peer.requests()[0].target,
            "/v1.0/me/mailFolders/notes/messages?%24select=id&%24top=100&%24expand="
            "singleValueExtendedProperties%28%24filter%3Did+eq+%27String+0x001A%27%29");
  EXPECT_EQ(peer.requests()[1].target, "/v1.0/me/mailFolders('notes')/messages?%24skiptoken=2");

  // Rebuilds the exact URL of the first request, so that a page can link back to it and trigger
  // the loop check.
  const std::string first = mail_notes_url(s).href() + "?%24select=id&%24top=100&%24expand=" +
                            url::form_urlencode_value(std::string(kMessageClassExpand));
  const std::string other = "兼容便笺分页指向其他目录或接口，已停止同步";
  // A record without a class fails the whole listing, unlike one with a different class, which is
  // skipped. The last three links are refused for a foreign host, another folder and a fragment.
  const struct {
    Json page;
    std::string text;
  } bad[] = {
      {Json{{"value", {Json{{"id", "x"}}}}}, "Microsoft 未返回记录类别，已停止同步；请确认 Mail.ReadWrite 权限和兼容接口"},
      {Json{{"value", Json::object()}}, "Microsoft 缺少完整兼容便笺列表"},
      {Json{{"value", {sticky("")}}}, "Microsoft 兼容便笺列表缺少 ID"},
      {Json{{"value", Json::array()}, {"@odata.nextLink", ""}}, "兼容便笺分页地址无效"},
      {Json{{"value", Json::array()}, {"@odata.nextLink", "::"}}, "无效的兼容便笺分页地址"},
      {Json{{"value", Json::array()}, {"@odata.nextLink", first}}, "兼容便笺分页循环或超限，未确认同步完成"},
      {Json{{"value", Json::array()}, {"@odata.nextLink", "https://elsewhere.example/v1.0/me/mailFolders/notes/messages"}}, other},
      {Json{{"value", Json::array()}, {"@odata.nextLink", peer.url("/v1.0/me/mailFolders/inbox/messages")}}, other},
      {Json{{"value", Json::array()}, {"@odata.nextLink", alt + "#f"}}, other},
  };
  for (const auto& b : bad) {
    peer.enqueue(answer(200, b.page.dump()));
    auto r = list_mail_notes(s);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().text, b.text);
  }
  // Cuts off the scheme and puts a user name and password in front of the right host. The link is
  // refused even though its host and path are correct.
  auto with_user = check_mail_next_link(s, "https://u:p@" + alt.substr(std::string("https://").size()), {});
  ASSERT_FALSE(with_user);
  EXPECT_EQ(with_user.error().text, other);
}

TEST_F(OutlookGraph, MailNoteReadCompletesEveryAttachmentAndGuardsVersions) {
  auto s = plain();
  Json m = sticky("n/1");
  m["@odata.etag"] = "W/\"7\"";
  m["body"] = {{"contentType", "html"}, {"content", "<p>x</p>"}};
  const std::string atts = peer.url("/v1.0/me/mailFolders/notes/messages/n%2F1/attachments");
  // One complete read takes four responses: the message, two attachment pages and a2 by itself.
  // The null contentBytes of a1 counts as present, so a1 is not fetched; a2 lacks the key
  // altogether.
  const auto script_read = [&] {
    peer.enqueue(answer(200, m.dump()));
    peer.enqueue(answer(200, Json{{"value", {{{"id", "a1"}, {"contentBytes", nullptr}}}},
                                  {"@odata.nextLink", atts + "?%24skip=1"}}.dump()));
    peer.enqueue(answer(200, Json{{"value", {{{"id", "a2"}}}}}.dump()));
    peer.enqueue(answer(200, Json{{"id", "a2"}, {"contentBytes", "Qg=="}}.dump()));
  };
  script_read();
  auto note = read_mail_note(s, "n/1");
  ASSERT_TRUE(note) << note.error().text;
  ASSERT_EQ(note->attachments.size(), 2u);
  EXPECT_TRUE(note->attachments[0]["contentBytes"].is_null());
  EXPECT_EQ(note->attachments[1]["contentBytes"], "Qg==");
  auto r = peer.requests();
  ASSERT_EQ(r.size(), 4u);
  // Only the path is compared here; the query is cut off at the question mark.
  EXPECT_EQ(r[0].target.substr(0, r[0].target.find('?')), "/v1.0/me/mailFolders/notes/messages/n%2F1");
  EXPECT_EQ(r[1].target, "/v1.0/me/mailFolders/notes/messages/n%2F1/attachments");
  EXPECT_EQ(r[3].target, "/v1.0/me/mailFolders/notes/messages/n%2F1/attachments/a2");

  // The version check: no request without a marker, a one-character difference refuses.
  const std::size_t before = peer.requests().size();
  EXPECT_EQ(verify_mail_note_version(s, "n/1", "").error().text, "缺少便笺版本标记，拒绝修改");
  EXPECT_EQ(peer.requests().size(), before);
  // The version check reads the whole note again, so it needs the same four responses. Queuing
  // fewer or more would shift the answers of every later step.
  script_read();
  EXPECT_EQ(verify_mail_note_version(s, "n/1", "W/\"8\"").error().kind, Kind::PreconditionFailed);
  script_read();
  EXPECT_TRUE(verify_mail_note_version(s, "n/1", "W/\"7\""));

  Json bodiless = m;
  bodiless.erase("body");
  // Only the message is queued, so the missing body has to be noticed before any attachment is
  // requested.
  peer.enqueue(answer(200, bodiless.dump()));
  EXPECT_EQ(read_mail_note(s, "n/1").error().text, "Microsoft 未返回兼容便笺正文，已停止同步");
  // The page linking to atts points at the first attachment request, which makes it a loop. The
  // 1001 entries all have a contentBytes key, though empty, so the count is what fails and no
  // separate fetches are needed.
  const struct {
    Json page;
    std::string text;
  } bad[] = {{Json{{"value", {Json::object()}}}, "兼容便笺附件缺少 ID"},
             {Json{{"value", 3}}, "兼容便笺附件列表无效"},
             {Json{{"value", Json::array()}, {"@odata.nextLink", atts}}, "兼容便笺附件分页异常"},
             {Json{{"value", Json::array()}, {"@odata.nextLink", 1}}, "兼容便笺附件分页地址无效"},
             {Json{{"value", Json::array()}, {"@odata.nextLink", peer.url("/v1.0/me/mailFolders/notes/messages/other/attachments")}},
              "兼容便笺分页指向其他目录或接口，已停止同步"},
             {Json{{"value", Json(std::vector<Json>(1001, Json{{"id", "a"}, {"contentBytes", ""}}))}}, "兼容便笺附件数量超限"}};
  for (const auto& b : bad) {
    // The message itself is valid in every case, so each error comes from the attachment page
    // queued after it.
    peer.enqueue(answer(200, m.dump()));
    peer.enqueue(answer(200, b.page.dump()));
    auto failed = read_mail_note(s, "n/1");
    ASSERT_FALSE(failed) << b.text;
    EXPECT_EQ(failed.error().text, b.text);
  }
  peer.enqueue(answer(404));
  EXPECT_EQ(read_mail_note(s, "gone").error().kind, Kind::NotFound);
}

}  // namespace
}  // namespace quillora::cloud_office
