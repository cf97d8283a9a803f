// Page fetching, site APIs, the address policy and the images against
// loopback web sites.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "clip/fetch.h"
#include "clip/images.h"
#include "core/error.h"
#include "core/hash.h"
#include "platform/fault_points.h"
#include "support/temp_dir.h"
#include "support/web_site_peer.h"

namespace quillora::clip {
namespace {

using testing::ScriptedResponse;
using testing::WebSitePeer;
namespace fs = std::filesystem;

// Gives the message as a value, so one test can compare many failures; "no error" makes an
// unexpected success show up as a plain mismatch. The kind comes from the address as given, before
// any redirect.
std::string fetch_error(const ClipSettings& s, const std::string& address) {
  try {
    const auto u = *url::parse(address);
    fetch_clip_page(u, web_clip_site_kind(u, s.hosts), s, {});
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

FetchedPage fetch(const ClipSettings& s, const std::string& address) {
  const auto u = *url::parse(address);
  return fetch_clip_page(u, web_clip_site_kind(u, s.hosts), s, {});
}

ScriptedResponse html(std::string body) {
  ScriptedResponse r;
  r.headers = {{"Content-Type", "text/html"}};
  r.body = std::move(body);
  return r;
}

TEST(ClipFetch, RefusalsAndFailuresCarryThePartsMessages) {
  WebSitePeer web;
  auto s = web.settings();
  // Shorter than the 1500 ms stalls below, so those two pages have to run into the timeout.
  s.page_timeout = std::chrono::milliseconds(700);
  ScriptedResponse r;
  r.status = 404;
  web.pages.route("/404", r);
  r.status = 503;
  web.pages.route("/503", r);
  ScriptedResponse pdf;
  pdf.headers = {{"Content-Type", "application/pdf"}};
  pdf.body = "%PDF-1.4";
  web.pages.route("/pdf", pdf);
  ScriptedResponse stall_head = html("late");
  stall_head.delay = std::chrono::milliseconds(1500);
  web.pages.route("/stall-head", stall_head);
  // The head and 100 of 2000 bytes arrive before the pause, so the failure falls into reading the
  // body and carries a different message from a stalled head.
  ScriptedResponse stall_body = html(std::string(2000, 'a'));
  stall_body.stall_at = 100;
  stall_body.stall = std::chrono::milliseconds(1500);
  web.pages.route("/stall-body", stall_body);
  ScriptedResponse cut = html(std::string(100, 'a'));
  // Announces 1000 bytes and sends 100: a connection that ends early must be an error, not a
  // shorter page.
  cut.content_length = 1000;
  web.pages.route("/cut", cut);
  ScriptedResponse to_file;
  to_file.status = 302;
  to_file.headers = {{"Location", "file:///etc/passwd"}};
  web.pages.route("/to-file", to_file);
  ScriptedResponse too_large;
  too_large.headers = {{"Content-Type", "text/html"}};
  // One byte more than 8 MB, since 8 * 1024 * 1024 is 8388608.
  too_large.filler_bytes = 8388609;
  web.pages.route("/large", too_large);
  // Without an announced length the limit can't be read from the head, so the bytes have to be
  // counted as they come in.
  too_large.close_delimited = true;
  web.pages.route("/large-unannounced", too_large);

  const std::string host = "site.localhost";
  EXPECT_EQ(fetch_error(s, web.at(host, "/404")), "网页返回 HTTP 404 Not Found，可能需要登录或不允许访问");
  EXPECT_EQ(fetch_error(s, web.at(host, "/503")), "网页返回 HTTP 503 Service Unavailable，可能需要登录或不允许访问");
  EXPECT_EQ(fetch_error(s, web.at(host, "/pdf")), "这个地址不是网页正文；请使用 PDF 或文件插入功能保存它");
  const auto head = fetch_error(s, web.at(host, "/stall-head"));
  EXPECT_EQ(head.rfind("无法访问网页: ", 0), 0u) << head;
  // The prefix is the program's own text, and the cause is appended to it, so the two are checked
  // apart.
  EXPECT_NE(head.find("operation timed out"), std::string::npos) << head;
  const auto body = fetch_error(s, web.at(host, "/stall-body"));
  EXPECT_EQ(body.rfind("读取网页内容失败: ", 0), 0u) << body;
  const auto cut_text = fetch_error(s, web.at(host, "/cut"));
  EXPECT_EQ(cut_text.rfind("读取网页内容失败: ", 0), 0u) << cut_text;
  EXPECT_EQ(fetch_error(s, web.at(host, "/to-file")).rfind("无法访问网页: builder error", 0), 0u);
  // The 700 ms from above could end an 8 MB transfer before the size limit does, which would give
  // the wrong message.
  s.page_timeout = std::chrono::milliseconds(20'000);
  EXPECT_EQ(fetch_error(s, web.at(host, "/large")), "网页内容超过 8 MB，暂不适合直接采集");
  EXPECT_EQ(fetch_error(s, web.at(host, "/large-unannounced")), "网页内容超过 8 MB，暂不适合直接采集");
}

TEST(ClipFetch, AStopEndsThePageRequestAtOnce) {
  WebSitePeer web;
  ScriptedResponse slow = html("late");
  slow.delay = std::chrono::milliseconds(2500);
  web.pages.route("/slow", slow);
  std::stop_source stop;
  // Declared after stop, so the thread is joined before the stop source it uses is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  std::string error;
  try {
    const auto u = *url::parse(web.at("a.localhost", "/slow"));
    fetch_clip_page(u, ClipSiteKind::Generic, web.settings(), stop.get_token());
  } catch (const Error& e) {
    error = e.what();
  }
  // The stop comes at 200 ms and the answer at 2500 ms; ending within 1500 ms shows that the
  // request did not wait for the server.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_EQ(error.rfind("无法访问网页: ", 0), 0u) << error;
  // A stop is reported like other access failures, with the same prefix, and just the cause tells
  // it apart.
  EXPECT_NE(error.find("cancelled"), std::string::npos) << error;
}

TEST(ClipFetch, AcceptsTheLimitUntypedBodiesAndAnyCharsetAsUtf8) {
  WebSitePeer web;
  const auto s = web.settings();
  ScriptedResponse exact;
  exact.headers = {{"Content-Type", "text/html"}};
  // Exactly the limit, one byte less than the refused page in the test above.
  exact.filler_bytes = 8388608;
  web.pages.route("/exact", exact);
  // Without a Content-Type the body is taken as a page even though it starts like a PDF; the PDF
  // refusal above came with a declared type.
  ScriptedResponse untyped;
  untyped.body = "%PDF-1.4 body";
  web.pages.route("/untyped", untyped);
  ScriptedResponse gbk;
  gbk.headers = {{"Content-Type", "Text/HTML; charset=GBK"}};
  // Read as UTF-8 despite the declared charset. C4 is not followed by a continuation byte, E3 BA
  // breaks off before its third byte and C3 stands at the end, so three replacement characters
  // come out.
  gbk.body = "\xC4\xE3\xBA\xC3";
  web.pages.route("/gbk", gbk);
  EXPECT_EQ(fetch(s, web.at("a.localhost", "/exact")).html.size(), 8388608u);
  EXPECT_EQ(fetch(s, web.at("a.localhost", "/untyped")).html, "%PDF-1.4 body");
  EXPECT_EQ(fetch(s, web.at("a.localhost", "/gbk")).html, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ClipFetch, RedirectsUpToTenAndTheKindAfterThem) {
  WebSitePeer web;
  const auto s = web.settings();
  // /r0 to /r10 each lead to the next number, so starting at /r1 takes ten redirects to reach /r11
  // and starting at /r0 takes eleven.
  for (int i = 0; i < 11; ++i) {
    ScriptedResponse hop;
    hop.status = 302;
    hop.headers = {{"Location", "/r" + std::to_string(i + 1)}};
    web.pages.route("/r" + std::to_string(i), hop);
  }
  web.page("/r11", "<p>end</p>");
  // Ten hops arrive, eleven are too many.
  EXPECT_EQ(fetch(s, web.at("a.localhost", "/r1")).final_url, web.at("a.localhost", "/r11"));
  EXPECT_NE(fetch_error(s, web.at("a.localhost", "/r0")).find("too many redirects"), std::string::npos);
  // A short link of another host that leads to a Zhihu question is Zhihu, fetched with the mobile agent.
  ScriptedResponse to_zhihu;
  to_zhihu.status = 301;
  to_zhihu.headers = {{"Location", web.at("www.zhihu.localhost", "/question/1")}};
  web.pages.route("/short", to_zhihu);
  web.fixture_page("/question/1", "zhihu.html");
  // t.localhost is not a Zhihu host in itself, so the kind has to be worked out again from the
  // final address for the Zhihu page rules to run.
  const auto page = fetch(s, web.at("t.localhost", "/short"));
  EXPECT_EQ(page.site_kind, ClipSiteKind::Zhihu);
  ASSERT_TRUE(page.site_content);
  EXPECT_EQ(page.site_content->markdown, "页面上的回答正文，来自页面规则。");
  const auto reqs = web.pages.requests();
  // front() is the first request the peer recorded, the one for /r1. Page requests use the mobile
  // agent, while the Zhihu API request in the next test uses the desktop one.
  EXPECT_EQ(reqs.front().header("User-Agent"), std::string(kMobileUserAgent));
  EXPECT_EQ(reqs.front().header("Accept-Language"), std::string(kPageAcceptLanguage));
}

TEST(ClipFetch, SiteApisComeInTheirOrder) {
  WebSitePeer web;
  const auto s = web.settings();
  web.fixture_page("/question/1/answer/2", "zhihu.html");
  ScriptedResponse answer;
  answer.headers = {{"Content-Type", "application/json"}};
  answer.body = web.fixture("zhihu_answer.json");
  // The APIs live on a peer of their own, so web.api.requests() counts API calls without the page
  // fetches.
  web.api.route("/api/v4/answers/2", answer);
  // Zhihu: the API first, with the page's address as Referer and the desktop agent.
  auto page = fetch(s, web.at("www.zhihu.localhost", "/question/1/answer/2"));
  ASSERT_TRUE(page.site_content);
  EXPECT_EQ(page.site_content->markdown, "接口返回的回答正文。\n\n第二段。");
  EXPECT_EQ(page.site_content->title, "接口里的问题标题");
  auto api_reqs = web.api.requests();
  ASSERT_EQ(api_reqs.size(), 1u);
  EXPECT_EQ(api_reqs[0].header("Referer"), web.at("www.zhihu.localhost", "/question/1/answer/2"));
  EXPECT_EQ(api_reqs[0].header("User-Agent"), std::string(kDesktopUserAgent));
  // A 503 from the API leaves the page rules to decide.
  ScriptedResponse down;
  down.status = 503;
  web.api.route("/api/v4/answers/3", down);
  web.fixture_page("/question/1/answer/3", "zhihu.html");
  page = fetch(s, web.at("zhihu.localhost", "/question/1/answer/3"));
  ASSERT_TRUE(page.site_content);
  EXPECT_EQ(page.site_content->markdown, "页面上的回答正文，来自页面规则。");
  // "answer" followed by a non-number: no API request, even with "p" and digits.
  web.fixture_page("/p/5/answer/x", "zhihu.html");
  fetch(s, web.at("zhihu.localhost", "/p/5/answer/x"));
  // The two are answers/2 and the failed answers/3; the list keeps growing over the whole test, so
  // later counts include them.
  EXPECT_EQ(web.api.requests().size(), 2u);
  // Weibo: page rules first; the long-text API only when they find nothing.
  ScriptedResponse longtext;
  longtext.headers = {{"Content-Type", "application/json"}};
  longtext.body = web.fixture("weibo_longtext.json");
  web.api.route("/ajax/statuses/longtext", longtext);
  web.fixture_page("/u/detail/ABC123", "weibo.html");
  // The address offers two ids, ABC123 in the path and Q9 in the query; the request target below
  // shows that the query wins.
  page = fetch(s, web.at("weibo.localhost", "/u/detail/ABC123?id=Q9"));
  ASSERT_TRUE(page.site_content);
  EXPECT_EQ(page.site_content->markdown, "长微博\n第二行内容");
  EXPECT_EQ(page.site_content->title, "长微博标题");
  EXPECT_EQ(web.api.requests().back().target, "/ajax/statuses/longtext?id=Q9");
  web.fixture_page("/inline", "weibo_inline.html");
  page = fetch(s, web.at("m.weibo.localhost", "/inline"));
  ASSERT_TRUE(page.site_content);
  EXPECT_EQ(page.site_content->markdown, "第一行\n第二行 \"引号\"");
  // Still the two Zhihu calls and one Weibo call: the inline page had its text, so the API was not
  // asked.
  EXPECT_EQ(web.api.requests().size(), 3u);
  // An id with a hyphen makes no request.
  page = fetch(s, web.at("weibo.localhost", "/u/detail/ABC123?id=a-b"));
  // The unusable id in the query does not make the fetch fall back to ABC123 in the path, so no
  // site content is found.
  EXPECT_FALSE(page.site_content);
  EXPECT_EQ(web.api.requests().size(), 3u);
}

TEST(ClipFetch, AddressPolicyRefusesInternalHopsTheUserDidNotName) {
  WebSitePeer web;
  testing::HttpPeer internal;
  auto s = web.settings();
  const unsigned internal_port = internal.port();
  // The seam: only the second peer counts as internal.
  s.is_internal_address = [internal_port](const std::string&, unsigned port) { return port == internal_port; };
  internal.route("/secret", html("<p>" + std::string(100, 's') + "</p>"));
  ScriptedResponse to_internal;
  to_internal.status = 302;
  to_internal.headers = {{"Location", internal.url("/secret")}};
  web.pages.route("/jump", to_internal);
  const auto refused = fetch_error(s, web.at("a.localhost", "/jump"));
  EXPECT_EQ(refused.rfind("无法访问网页: ", 0), 0u) << refused;
  EXPECT_NE(refused.find("address not allowed"), std::string::npos) << refused;
  // The refusal has to come before the request is sent, not after the answer is read.
  EXPECT_TRUE(internal.requests().empty());
  // A name that resolves to an outside address when checked and to an
  // internal one when connecting is refused at the connection.
  auto rebinding = web.settings();
  // Shared through a pointer because the settings may copy the function, and every copy has to
  // count on the same number.
  auto calls = std::make_shared<int>(0);
  rebinding.is_internal_address = [internal_port, calls](const std::string&, unsigned port) {
    // The port is compared first, so just checks of the internal peer are counted. The first such
    // check answers outside and the second answers internal.
    return port == internal_port && ++*calls > 1;
  };
  const auto rebound = fetch_error(rebinding, web.at("a.localhost", "/jump"));
  EXPECT_NE(rebound.find("address not allowed: 127.0.0.1"), std::string::npos) << rebound;
  // One check of the redirect target and one at the connection; fewer would mean that the second
  // check did not happen.
  EXPECT_EQ(*calls, 2);
  EXPECT_TRUE(internal.requests().empty());
  // Named by the user, the internal address is fine, and so are its hops.
  EXPECT_EQ(fetch(s, internal.url("/secret")).final_url, internal.url("/secret"));
  // An image on the internal peer keeps its web link.
  testing::TempDir dir;
  internal.route("/i.png", ScriptedResponse{200, {{"Content-Type", "image/png"}}, testing::png_bytes()});
  const std::string body = "![x](" + internal.url("/i.png") + ")";
  // The page is on the outside peer, so the image address counts as one the user did not name. The
  // refused image leaves the text unchanged and its folder unmade.
  const auto out = localize_clip_images(body, dir.path() / "n.md", ResourceFolder{dir.path() / "assets/n", "assets/n"},
                                        web.at("a.localhost", "/page"), s, {});
  EXPECT_EQ(out.body, body);
  EXPECT_FALSE(fs::exists(dir.path() / "assets"));
}

TEST(ClipImages, StoresWhatItCanAndKeepsTheRestRemote) {
  WebSitePeer web;
  auto s = web.settings();
  // Below the 1500 ms pause of slow.png, so that image times out while the others have time to
  // arrive.
  s.image_timeout = std::chrono::milliseconds(600);
  testing::TempDir dir;
  web.image("a.png", testing::png_bytes(100));
  web.image("b.jpg", testing::jpeg_bytes(50), "image/jpeg");
  // Named like an image but holding HTML, so neither the name nor the link may decide what is
  // stored.
  web.image("page.png", "<html>error page</html>", "text/html");
  ScriptedResponse slow{200, {{"Content-Type", "image/png"}}, testing::png_bytes(4000)};
  slow.stall_at = 100;
  slow.stall = std::chrono::milliseconds(1500);
  web.pages.route("/img/slow.png", slow);
  ScriptedResponse cut{200, {{"Content-Type", "image/png"}}, testing::png_bytes(100)};
  cut.content_length = 500;
  web.pages.route("/img/cut.png", cut);
  const std::string a = web.image_url("a.png"), b = web.image_url("b.jpg");
  // The first image appears three times: twice as a plain link, which is replaced both times, and
  // once with a title, which keeps its web link even though the image has been stored.
  const std::string body = "![A](" + a + ")\n![](" + b + ")\n![again](" + a + ")\n![t](" + a + " \"title\")\n![h](" +
                           web.image_url("page.png") + ")\n![s](" + web.image_url("slow.png") + ")\n![c](" +
                           web.image_url("cut.png") + ")\n![m](" + web.image_url("missing.png") + ")";
  const ResourceFolder folder{dir.path() / "assets" / "n-1", "assets/n-1"};
  const auto out = localize_clip_images(body, dir.path() / "n.md", folder, " " + web.at("a.localhost", "/p") + "\n", s, {});
  // The file name is the hash of the link, not of the image bytes, so repeated links share one
  // file; the extension fits the image type.
  const std::string a_name = hash::sha256_hex(a) + ".png", b_name = hash::sha256_hex(b) + ".jpg";
  const std::string expected = "![A](<assets/n-1/" + a_name + ">)\n![](<assets/n-1/" + b_name + ">)\n![again](<assets/n-1/" +
                               a_name + ">)\n![t](" + a + " \"title\")\n![h](" + web.image_url("page.png") + ")\n![s](" +
                               web.image_url("slow.png") + ")\n![c](" + web.image_url("cut.png") + ")\n![m](" +
                               web.image_url("missing.png") + ")";
  EXPECT_EQ(out.body, expected);
  EXPECT_EQ(fs::file_size(folder.dir / a_name), 100u);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder.dir)) ++files;
  // The failed, cut and refused images must leave nothing behind, so just the PNG and the JPEG
  // remain.
  EXPECT_EQ(files, 2u);  // no side file, nothing cut
  // The Referer is the page address trimmed.
  for (const auto& r : web.pages.requests()) EXPECT_EQ(r.header("Referer"), web.at("a.localhost", "/p"));
}

TEST(ClipImages, AnImageNotWrittenFlushedAndRenamedKeepsItsWebLink) {
  namespace fp = platform::fault_points;
  WebSitePeer web;
  const auto s = web.settings();
  web.image("a.png", testing::png_bytes(20));
  const std::string body = "![](" + web.image_url("a.png") + ")";
  for (const auto& [step, error] : {std::pair{fp::Step::write, ENOSPC}, {fp::Step::flush, EIO}, {fp::Step::rename, EIO}}) {
    SCOPED_TRACE("step kind " + std::to_string(static_cast<int>(step)));
    testing::TempDir dir;
    const ResourceFolder folder{dir.path() / "assets" / "n", "assets/n"};
    // Makes the first step of this kind fail with the given error, so each turn breaks the save at
    // a different place.
    fp::arm(step, 1, error);
    const auto out = localize_clip_images(body, dir.path() / "n.md", folder, web.at("a.localhost", "/"), s, {});
    // Read before the reset, so the count belongs to this run.
    const long steps = fp::count(step);
    fp::reset();
    // Shows that the armed step was reached, and reached once, so the failed save was not tried
    // again.
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(out.body, body);
    EXPECT_TRUE(out.created.empty());
    // is_empty throws when the path does not exist, so this also needs the resource folder to have
    // been made before the step failed.
    EXPECT_TRUE(fs::is_empty(folder.dir)) << "no side file is left";
  }
}

TEST(ClipImages, OnlyTheFirst160LinksAndTheTotalCap) {
  WebSitePeer web;
  auto s = web.settings();
  testing::TempDir dir;
  // Answers every path with a 10-byte image, which makes the sizes below easy to add up.
  web.pages.set_handler([](const testing::RecordedRequest&) {
    return ScriptedResponse{200, {{"Content-Type", "image/png"}}, testing::png_bytes(10)};
  });
  std::string body;
  // 161 links, i0 to i160, so the last one is just over the limit: i159 is still replaced and i160
  // keeps its web link.
  for (int i = 0; i < 161; ++i) body += "![](" + web.image_url("i" + std::to_string(i) + ".png") + ")\n";
  const ResourceFolder folder{dir.path() / "assets" / "n", "assets/n"};
  auto out = localize_clip_images(body, dir.path() / "n.md", folder, web.at("a.localhost", "/"), s, {});
  EXPECT_NE(out.body.find("![](" + web.image_url("i160.png") + ")"), std::string::npos);
  EXPECT_EQ(out.body.find("![](" + web.image_url("i159.png") + ")"), std::string::npos);
  EXPECT_EQ(web.pages.requests().size(), 160u);
  // A total of 25 bytes: two 10-byte images fit, the third stops the downloads.
  s.max_total_image_bytes = 25;
  // A fresh folder keeps the 160 files stored above out of this second run.
  testing::TempDir dir2;
  out = localize_clip_images("![](" + web.image_url("x1.png") + ")![](" + web.image_url("x2.png") + ")![](" +
                                 web.image_url("x3.png") + ")![](" + web.image_url("x4.png") + ")",
                             dir2.path() / "n.md", ResourceFolder{dir2.path() / "assets/n", "assets/n"},
                             web.at("a.localhost", "/"), s, {});
  EXPECT_EQ(out.created.size(), 2u);
  EXPECT_EQ(web.pages.requests().size(), 163u);
}

TEST(ClipImages, APlantedLinkIsReplacedNotFollowed) {
  WebSitePeer web;
  const auto s = web.settings();
  testing::TempDir dir;
  web.image("a.png", testing::png_bytes(20));
  const std::string a = web.image_url("a.png");
  const fs::path folder = dir.path() / "notes" / "assets" / "n";
  fs::create_directories(folder);
  const fs::path outside = dir.path() / "outside.txt";
  std::ofstream(outside) << "keep";
  // The link sits at the very name the image will get, so writing straight to that path would go
  // through it into outside.txt.
  fs::create_symlink(outside, folder / (hash::sha256_hex(a) + ".png"));
  localize_clip_images("![](" + a + ")", dir.path() / "notes" / "n.md", ResourceFolder{folder, "assets/n"},
                       web.at("a.localhost", "/"), s, {});
  std::ifstream in(outside);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "keep");
  // The image took the place of the link itself, which is why the text outside is untouched.
  EXPECT_FALSE(fs::is_symlink(folder / (hash::sha256_hex(a) + ".png")));
  // A resource folder whose real path leaves the note's folder gets nothing.
  const fs::path away = dir.path() / "away";
  fs::create_directories(away);
  fs::create_directories(dir.path() / "n2");
  // assets now leads out of the note's folder: by its name the resource folder lies inside n2, but
  // its real path would be away/x.
  fs::create_directory_symlink(away, dir.path() / "n2" / "assets");
  const auto out = localize_clip_images("![](" + a + ")", dir.path() / "n2" / "n.md",
                                        ResourceFolder{dir.path() / "n2" / "assets" / "x", "assets/x"},
                                        web.at("a.localhost", "/"), s, {});
  // The image itself is fine and was stored above; here the place is refused, so the link stays
  // remote.
  EXPECT_EQ(out.body, "![](" + a + ")");
  EXPECT_TRUE(fs::is_empty(away));  // not even its folder is made there
}

}  // namespace
}  // namespace quillora::clip
