/*
 * Runs the OneNote and Microsoft 365 import commands through the app against a scripted Graph peer
 * on the local machine. The base fixture points the cloud endpoints at the peer and seeds two
 * notebooks; the derived fixtures add sections, pages and resources, or mail, contacts, events and
 * tasks. A test then replaces collections or installs a fault callback, calls a command, and
 * compares the JSON summary or error text with the library's files and the requests the peer
 * recorded. A callback that returns nullopt lets the peer's normal answer through. Collections and
 * faults stay until they are replaced, so the order of steps inside a test matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "access/path_policy.h"
#include "support/file_commands_fixture.h"
#include "support/graph_service_peer.h"
#include "cloud_office/endpoints.h"

namespace quillora::testing {
namespace {

namespace fs = std::filesystem;

Json notebook(const std::string& id, const std::string& name) { return {{"id", id}, {"displayName", name}}; }
// A section without a parent carries an explicit null, not a missing member. With a parent, only
// the id is meaningful: the nested name is "ignored", so code that took folder names from it would
// produce a path the tests don't expect.
Json section(const std::string& id, const std::string& name, std::optional<std::string> parent) {
  Json s = {{"id", id}, {"displayName", name}, {"parentNotebook", nullptr}};
  if (parent) s["parentNotebook"] = {{"id", *parent}, {"displayName", "ignored"}};
  return s;
}
Json page(const std::string& id, const std::string& title) {
  return {{"id", id}, {"title", title}, {"level", 0}, {"order", 1}};
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class GraphImportCommands : public FileCommandsFixture {
 protected:
  // The peer is a member, so it is already constructed when this body asks for its settings. The
  // endpoints outlive the fixture object, which is why the destructor resets them; otherwise later
  // tests would still point at a peer that is gone.
  GraphImportCommands() {
    cloud_office::endpoints::set(peer.settings());
    peer.set_collection("/me/onenote/notebooks", {notebook("nb1", "Work"), notebook("nb2", "Empty")});
  }
  ~GraphImportCommands() override { cloud_office::endpoints::reset(); }

  // For the long runs: a thousand pages, a 64 MiB body.
  bridge::Reply call_long(const std::string& name, Json payload) {
    return invoke(app, name, std::move(payload), "main", std::chrono::seconds(90));
  }

  // Ids are passed on exactly as given, so a test can send duplicates, unknown ids or an empty
  // list and see how the command treats them.
  Json onenote_args(std::vector<std::string> ids) {
    return {{"accessToken", "token-1"}, {"sectionIds", ids}};
  }

  GraphServicePeer peer;
};

TEST_F(GraphImportCommands, LibraryTreePlacesSectionsAndKeepsEmptyNotebooks) {
  // The third notebook has "name" but no "displayName"; the tree is expected to show "Old" as its
  // display name all the same.
  peer.set_collection("/me/onenote/notebooks",
                      {notebook("nb1", "Work"), notebook("nb2", "Home"), Json{{"id", "nb3"}, {"name", "Old"}}});
  // Two sections name nb2, one has no parent and one names a notebook that isn't listed. The last
  // two must not be lost: both go to the first notebook, in listing order, so tree[0] holds s2 and
  // s3 although neither names nb1.
  peer.set_collection("/me/onenote/sections", {section("s1", "Q1", "nb2"), section("s2", "Loose", std::nullopt),
                                               section("s3", "Lost", "gone"), section("s4", "Q2", "nb2")});
  const Json tree = value_of(call("onenote_list_library", {{"accessToken", "token-1"}}));
  ASSERT_EQ(tree.size(), 3u);
  EXPECT_EQ(tree[0]["notebook"], notebook("nb1", "Work"));
  ASSERT_EQ(tree[0]["sections"].size(), 2u);
  EXPECT_EQ(tree[0]["sections"][0]["id"], "s2");
  EXPECT_EQ(tree[0]["sections"][1]["parentNotebook"]["id"], "gone");
  EXPECT_EQ(tree[1]["sections"].size(), 2u);
  EXPECT_EQ(tree[2]["notebook"]["displayName"], "Old");
  EXPECT_TRUE(tree[2]["sections"].empty());

  peer.set_collection("/me/onenote/notebooks", {});
  const Json placeholder = value_of(call("onenote_list_library", {{"accessToken", "token-1"}, {"cloud", "CN"}}));
  ASSERT_EQ(placeholder.size(), 1u);
  EXPECT_EQ(placeholder[0]["notebook"], notebook("unknown", "OneNote"));
  EXPECT_EQ(placeholder[0]["sections"].size(), 4u);

  peer.set_collection("/me/onenote/sections", {});
  EXPECT_EQ(value_of(call("onenote_list_library", {{"accessToken", "token-1"}})), Json::array());
}

TEST_F(GraphImportCommands, ListingFailuresEndTheListingWithTheirTexts) {
  peer.set_collection("/me/onenote/sections", {});
  // rfind with position 0 can match only at the start, so this is a prefix test: the wording and
  // status are fixed, while the rest of the quoted body is left open.
  EXPECT_EQ(error_of(call("onenote_list_library", {{"accessToken", "wrong"}})).rfind(
                "读取 OneNote 列表失败 (HTTP 401 Unauthorized): {\"error\":", 0),
            0u);
  // A section list is never asked for after a failed notebook list.
  for (const auto& p : peer.paths()) EXPECT_EQ(p.find("sections"), std::string::npos);

  // This section has an id and nothing else. The answer is valid JSON with status 200, so the
  // failure belongs to parsing and carries a different text from a failed read.
  peer.set_collection("/me/onenote/sections", {Json{{"id", "s"}}});
  EXPECT_EQ(error_of(call("onenote_list_library", {{"accessToken", "token-1"}})).rfind("解析 OneNote 列表失败: ", 0),
            0u);

  // A long error body is read to its cap and quoted to 1,024 bytes.
  peer.set_fault([](const RecordedRequest&) {
    ScriptedResponse r;
    r.status = 400;
    r.filler_bytes = 70'000;
    return std::optional(r);
  });
  const std::string long_error = error_of(call("onenote_list_library", {{"accessToken", "token-1"}}));
  const std::string head = "读取 OneNote 列表失败 (HTTP 400 Bad Request): ";
  ASSERT_EQ(long_error.rfind(head, 0), 0u);
  // Both sizes are in bytes, and the Chinese head takes several bytes per character. The sum holds
  // only if exactly 1,024 bytes of the 70,000 are quoted and nothing follows them.
  EXPECT_EQ(long_error.size(), head.size() + 1024);
  peer.set_fault({});

  // A token that would split the request is refused before anything is sent.
  const std::size_t before = peer.http().requests().size();
  // The request list is cumulative, so an unchanged count shows that nothing went out. The error
  // may say that a header was invalid but must not repeat the token's text, which the search for
  // "X-Evil" checks.
  const std::string injected = error_of(call("onenote_list_library", {{"accessToken", "t\r\nX-Evil: 1"}}));
  EXPECT_EQ(injected.rfind("读取 OneNote 列表失败: builder error: invalid header", 0), 0u) << injected;
  EXPECT_EQ(injected.find("X-Evil"), std::string::npos);
  EXPECT_EQ(peer.http().requests().size(), before);
}

TEST_F(GraphImportCommands, NextLinksAreFollowedOnlyWhenTrustedAndNeverTwice) {
  peer.set_collection("/me/onenote/sections", {});
  // The first five links are refused by their address: plain http on the peer's port, another
  // host, a path climbing out of the root, user info, and a fragment. The last address is
  // acceptable but repeats: notebooks leads to notebooks?again, whose answer links to
  // notebooks?again once more, and that second visit ends the listing with the paging error.
  const struct {
    std::string link;
    std::string error;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(peer.http().port()) + "/v1.0/me/onenote/notebooks",
       "读取 OneNote 列表失败: 分页地址不可信"},
      {peer.content_host().url("/v1.0/me/onenote/notebooks"), "读取 OneNote 列表失败: 分页地址不可信"},
      {peer.root() + "/../other", "读取 OneNote 列表失败: 分页地址不可信"},
      {"https://u:p@127.0.0.1:" + std::to_string(peer.http().port()) + "/v1.0/me", "读取 OneNote 列表失败: 分页地址不可信"},
      {peer.root() + "/me/onenote/notebooks#x", "读取 OneNote 列表失败: 分页地址不可信"},
      {peer.root() + "/me/onenote/notebooks?again", "读取 OneNote 列表失败: 分页异常"},
  };
  for (const auto& c : cases) {
    peer.set_fault([&](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
      // Only notebook requests get the scripted page. The section list keeps its normal empty
      // answer, so the error can come only from the link under test.
      if (r.target.find("notebooks") == std::string::npos) return std::nullopt;
      ScriptedResponse s;
      s.body = Json{{"value", Json::array()}, {"@odata.nextLink", c.link}}.dump();
      return s;
    });
    EXPECT_EQ(error_of(call("onenote_list_library", {{"accessToken", "token-1"}})), c.error) << c.link;
  }
  // One of the links pointed at the content host. Following it with the usual headers would have
  // handed the access token to another host.
  EXPECT_FALSE(peer.content_saw_authorization());

  // An ever new link ends after 1,000 pages.
  std::atomic<int> served{0};
  // Each answer carries a new number, so the check for repeated links never applies and only the
  // page cap can stop the run. The first request returns n=1, the thousandth n=1000, and that last
  // link is not followed: the count stays at exactly 1000.
  peer.set_fault([&](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.target.find("notebooks") == std::string::npos) return std::nullopt;
    ScriptedResponse s;
    s.body = Json{{"value", Json::array()},
                  {"@odata.nextLink", peer.root() + "/me/onenote/notebooks?n=" + std::to_string(++served)}}
                 .dump();
    return s;
  });
  EXPECT_EQ(error_of(call_long("onenote_list_library", {{"accessToken", "token-1"}})), "读取 OneNote 列表失败: 分页异常");
  EXPECT_EQ(served.load(), 1000);
}

class OneNoteSectionImport : public GraphImportCommands {
 protected:
  // Section s1 holds the interesting pages: p1 and p2 share a title, p3 has no HTML and so answers
  // 404, and p4 has a slash in its title. Section s3 belongs to nb2, so its notes land under the
  // folder "Empty" even though that notebook is not empty here.
  OneNoteSectionImport() {
    peer.set_collection("/me/onenote/sections",
                        {section("s1", "Q1", "nb1"), section("s2", "Locked", "nb1"), section("s3", "Q1 plan", "nb2")});
    peer.set_collection("/me/onenote/sections/s1/pages",
                        {page("p1", "Plan"), page("p2", "Plan"), page("p3", "Gone"), page("p4", "A/B 中文")});
    peer.set_collection("/me/onenote/sections/s3/pages", {page("p5", "Q1 plan")});
    // The slashes around s2 limit the 403 to requests below that section; the list of sections
    // itself is still served. A test that installs its own fault replaces this one, and s2 then no
    // longer fails.
    peer.set_fault([](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
      if (r.target.find("/sections/s2/") != std::string::npos)
        return graph_error(403, "40004", "No access to this section.");
      return std::nullopt;
    });
    peer.set_resource("img1", "JPEGBYTES");
    peer.set_resource("img2", "PNGBYTES", /*redirect=*/true);
    peer.set_resource("doc", "PDFBYTES");
    // Image numbers count every real img tag, including the first, which has no address. So img1
    // becomes onenote-image-2 and the redirected img2 becomes onenote-image-3. For img1 the
    // full-resolution address must win over src="x". The images inside the comment and the script
    // are text, not elements, and must not be requested.
    peer.set_page_html(
        "p1",
        "<html><head><title>潮间带观察</title></head><body><p>潮间带观察：退潮后</p>"
        "<img alt=\"none\">"
        "<img data-fullres-src=\"" + peer.resource_url("img1") + "\" data-fullres-src-type=\"image/jpeg\" src=\"x\">"
        "<img src=\"" + peer.resource_url("img2") + "\">"
        "<img src=\"https://elsewhere.example/pic.png\">"
        "<!-- <img src=\"" + peer.resource_url("comment") + "\"> -->"
        "<script>document.write('<img src=\"" + peer.resource_url("script") + "\">')</script>"
        "<object data=\"" + peer.resource_url("doc") + "\" data-attachment=\"report.pdf\" type=\"application/pdf\"></object>"
        "</body></html>");
    peer.set_page_html("p2", "<p>Second</p>");
    peer.set_page_html("p4", "<p>Nested</p>");
    peer.set_page_html("p5", "<img src=\"" + peer.resource_url("img1") + "\">");
  }
};

TEST_F(OneNoteSectionImport, PagesBecomeNotesWithTheirResourcesAndRows) {
  // The ids cover a failing section, a good one, an unknown one and a repeat. Scanned is 4, the
  // pages of s1 counted once; imported is 3, since p3 is gone; the three attachments are img1,
  // img2 and the PDF. The unknown id adds neither a count nor a row.
  const Json summary = value_of(call("import_onenote_sections", onenote_args({"s2", "s1", "missing", "s1"})));
  EXPECT_EQ(summary["source"], "OneNote");
  EXPECT_EQ(summary["scanned"], 4);
  EXPECT_EQ(summary["imported"], 3);
  EXPECT_EQ(summary["copiedAttachments"], 3);
  ASSERT_EQ(summary["failed"].size(), 3u) << summary["failed"].dump();
  // The rows do not follow the request: s2 was asked for first, yet its row is last. The first row
  // is an image inside p1, so a resource that is refused costs a row but not the note.
  EXPECT_EQ(summary["failed"][0]["path"], "https://elsewhere.example/pic.png");
  EXPECT_EQ(summary["failed"][0]["reason"], "OneNote 资源地址不在允许范围内");
  EXPECT_EQ(summary["failed"][1]["path"], "Gone");
  EXPECT_EQ(summary["failed"][1]["reason"].get<std::string>().rfind("读取 OneNote 页面失败 (HTTP 404 Not Found): ", 0), 0u);
  EXPECT_EQ(summary["failed"][2]["path"], "Locked");
  EXPECT_EQ(summary["failed"][2]["reason"].get<std::string>().rfind("读取 OneNote 列表失败 (HTTP 403 Forbidden): ", 0), 0u);

  const std::string plan = read("OneNote/Work/Q1/Plan.md");
  // The second "Plan" gets a number instead of overwriting the first. In the next line the slash
  // in "A/B 中文" makes a folder A, unlike mail subjects, where separators are replaced.
  EXPECT_TRUE(exists("OneNote/Work/Q1/Plan (2).md"));
  EXPECT_TRUE(exists("OneNote/Work/Q1/A/B 中文.md"));
  EXPECT_NE(plan.find("![OneNote 图片](assets/"), std::string::npos) << plan;
  EXPECT_NE(plan.find("/onenote-image-2.jpg)"), std::string::npos) << plan;
  EXPECT_NE(plan.find("/onenote-image-3.png)"), std::string::npos) << plan;
  EXPECT_NE(plan.find("[report.pdf](assets/"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("<img"), std::string::npos) << plan;
  // The title is the heading line; the body starts on its own; a comment leaves nothing.
  EXPECT_TRUE(plan.starts_with("# 潮间带观察\n\n潮间带观察：退潮后\n")) << plan;
  EXPECT_EQ(plan.find("-->"), std::string::npos) << plan;

  // The walk is recursive because the links have a further folder between "assets/" and the file
  // name. Counting all regular files also catches leftovers of a download that the name checks on
  // the note would miss.
  std::vector<fs::path> assets;
  for (const auto& e : fs::recursive_directory_iterator(at("OneNote/Work/Q1/assets")))
    if (e.is_regular_file()) assets.push_back(e.path());
  ASSERT_EQ(assets.size(), 3u);
  std::set<std::string> names;
  for (const auto& a : assets) names.insert(a.filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"onenote-image-2.jpg", "onenote-image-3.png", "report.pdf"}));
  for (const auto& a : assets) {
    // These bytes came through the redirect, so the match shows that the final answer was stored
    // and not the redirecting one.
    if (a.filename() == "onenote-image-3.png") {
      EXPECT_EQ(file_bytes(a), "PNGBYTES");
    }
  }

  // Only the real elements were fetched; the redirect lost the token.
  for (const auto& p : peer.paths()) {
    EXPECT_EQ(p.find("comment"), std::string::npos);
    EXPECT_EQ(p.find("script"), std::string::npos);
  }
  // The single request to the content host is the redirect of img2. It must arrive there without
  // the authorization header that the peer itself requires.
  EXPECT_EQ(peer.content_host().requests().size(), 1u);
  EXPECT_FALSE(peer.content_saw_authorization());
  EXPECT_EQ(text_of("SELECT count(*) FROM notes"), "3");
}

TEST_F(OneNoteSectionImport, LinksWithBlanksAreBracketedAndChecksComeFirst) {
  const Json summary = value_of(call("import_onenote_sections", onenote_args({"s3"})));
  EXPECT_EQ(summary["imported"], 1);
  // A Markdown link target with blanks must stand in angle brackets, or the link would end at the
  // first blank. The page title "Q1 plan" is part of the folder name under assets, so this note
  // needs them.
  const std::string note = read("OneNote/Empty/Q1 plan/Q1 plan.md");
  EXPECT_NE(note.find("![OneNote 图片](<assets/Q1 plan-"), std::string::npos) << note;

  EXPECT_EQ(error_of(call("import_onenote_sections", onenote_args({}))), "请选择至少一个 OneNote 分区");
  // An unknown id is passed over when others match, as the test above shows, but it is an error
  // when nothing is left to import.
  EXPECT_EQ(error_of(call("import_onenote_sections", onenote_args({"nope"}))),
            "未找到要导入的 OneNote 分区，请重新刷新列表");
}

TEST_F(OneNoteSectionImport, ResourceFaultsBecomeRowsAndLeaveNoFiles) {
  // With p1 as the only page, the rows follow its addresses in document order: img1, img2, the
  // foreign image, then the PDF. The fixed indexes below depend on that.
  peer.set_collection("/me/onenote/sections/s1/pages", {page("p1", "Plan")});
  peer.set_fault([this](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.target.find("img1") != std::string::npos) {
      ScriptedResponse s;
      // 64 MiB plus one byte, 67,108,865 in all, is the smallest body that breaks the limit.
      s.filler_bytes = (64ull << 20) + 1;
      return s;
    }
    if (r.target.find("img2") != std::string::npos) {
      ScriptedResponse s;
      // The body stops after 100 of 4,096 bytes for eight seconds. The expected "timed out"
      // therefore means that the client gives up on a stalled transfer before the stall is over.
      s.body = std::string(4096, 'x');
      s.stall_at = 100;
      s.stall = std::chrono::milliseconds(8'000);
      return s;
    }
    if (r.target.find("doc") != std::string::npos) return graph_error(403, "x", "no");
    (void)this;
    return std::nullopt;
  });
  const Json summary = value_of(call_long("import_onenote_sections", onenote_args({"s1"})));
  ASSERT_EQ(summary["failed"].size(), 4u) << summary.dump();
  EXPECT_EQ(summary["failed"][0]["reason"], "OneNote 单个资源不能超过 64 MB");
  EXPECT_EQ(summary["failed"][1]["reason"].get<std::string>().rfind("读取 OneNote 资源失败: ", 0), 0u);
  EXPECT_NE(summary["failed"][1]["reason"].get<std::string>().find("timed out"), std::string::npos);
  EXPECT_EQ(summary["failed"][2]["reason"], "OneNote 资源地址不在允许范围内");
  EXPECT_EQ(summary["failed"][3]["reason"], "下载 OneNote 资源失败 (HTTP 403 Forbidden)");
  // Resource failures never cost the page: the note is written with no attachments, and each of
  // the four addresses has its row.
  EXPECT_EQ(summary["imported"], 1);
  EXPECT_EQ(summary["copiedAttachments"], 0);
  // The tags of failed pictures stay for the conversion, which leaves no live markup.
  EXPECT_EQ(read("OneNote/Work/Q1/Plan.md").find("<img"), std::string::npos);
  const fs::path assets = at("OneNote/Work/Q1/assets");
  // Whether the folder exists is left open; only files in it count. A download that broke off
  // partway, such as img2, must not leave its first bytes behind.
  if (fs::exists(assets)) {
    for (const auto& e : fs::recursive_directory_iterator(assets)) EXPECT_FALSE(e.is_regular_file()) << e.path();
  }
}

TEST_F(OneNoteSectionImport, PlantedAssetsLinkKeepsFilesInsideTheLibrary) {
  fs::create_directories(at("OneNote/Empty/Q1 plan"));
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  // The note's assets folder already exists as a link to a directory outside the library. Writing
  // through it would put img1 in "outside", so the import has to check where the folder really
  // leads before it writes. The page's only resource then becomes the one failed row.
  fs::create_directory_symlink(outside, at("OneNote/Empty/Q1 plan/assets"));
  const Json summary = value_of(call("import_onenote_sections", onenote_args({"s3"})));
  ASSERT_EQ(summary["failed"].size(), 1u);
  EXPECT_EQ(summary["failed"][0]["reason"], "创建 OneNote 资源目录失败: 资源目录不在笔记目录内");
  for (const auto& e : fs::recursive_directory_iterator(outside)) EXPECT_FALSE(e.is_regular_file()) << e.path();
}

TEST_F(OneNoteSectionImport, ASwitchedLibraryEndsTheImport) {
  const fs::path other = dir / "other-notes";
  fs::create_directories(other);
  // The fault serves as a hook, not as a failure: when p2 is requested, the library root changes
  // and the normal answer follows. By then p1 is written and p2 is not, so the first note stays,
  // the command ends with an error, and neither library receives the second one.
  peer.set_fault([&](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.target.find("/pages/p2/") != std::string::npos)
      policy->set_trusted_root(path_policy::canonicalize(other));
    return std::nullopt;
  });
  EXPECT_EQ(error_of(call("import_onenote_sections", onenote_args({"s1"}))), "笔记库已切换，请重新导入");
  EXPECT_TRUE(exists("OneNote/Work/Q1/Plan.md"));
  EXPECT_FALSE(exists("OneNote/Work/Q1/Plan (2).md"));
  EXPECT_TRUE(fs::is_empty(other));
}

class Microsoft365Import : public GraphImportCommands {
 protected:
  // The data covers the naming rules: two mails with the same day and subject, three without a
  // date and with separators in the subject. The list id "l 1" has a blank that must survive the
  // request path, l2 has no name and falls back to the folder "任务", and the list without an id
  // adds neither tasks nor a row.
  Microsoft365Import() {
    peer.set_collection("/me/messages",
                        {Json{{"subject", "Hello"}, {"receivedDateTime", "2024-05-01T08:30:00Z"}},
                         Json{{"subject", "Hello"}, {"receivedDateTime", "2024-05-01T09:00:00Z"}},
                         Json{{"subject", "Re: 3/5 会议纪要"}},
                         Json{{"subject", "Fwd: 周报 (3\\8)"}},
                         Json{{"subject", "a/../b"}}});
    peer.set_collection("/me/contacts", {Json{{"displayName", "Bo"}}});
    peer.set_collection("/me/events", {Json{{"subject", "Standup"}, {"start", {{"dateTime", "2024-06-03T09:00"}}}}});
    peer.set_collection("/me/todo/lists", {Json{{"id", "l 1"}, {"displayName", "Home"}}, Json{{"id", "l2"}},
                                           Json{{"displayName", "no id"}}});
    peer.set_collection("/me/todo/lists/l 1/tasks", {Json{{"title", "Pay"}, {"status", "completed"}}});
    peer.set_collection("/me/todo/lists/l2/tasks", {Json{{"title", "Call"}}});
  }
  Json args(std::vector<std::string> kinds) { return {{"accessToken", "token-1"}, {"kinds", kinds}}; }
};

TEST_F(Microsoft365Import, ItemsLandInTheirFoldersWithDatePrefixes) {
  const Json summary = value_of(call("import_microsoft365", args({"mail", "contacts", "calendar", "todo"})));
  EXPECT_EQ(summary["source"], "Microsoft 365");
  // Five mails, one contact, one event and two tasks make nine.
  EXPECT_EQ(summary["scanned"], 9);
  EXPECT_EQ(summary["imported"], 9);
  EXPECT_TRUE(summary["failed"].empty());
  EXPECT_TRUE(exists("Microsoft 365/邮件/2024-05-01 Hello.md"));
  EXPECT_TRUE(exists("Microsoft 365/邮件/2024-05-01 Hello (2).md"));
  // A subject is one file name: no folders from its separators, no mail dropped.
  std::vector<std::string> mail;
  for (const auto& e : fs::directory_iterator(notes / "Microsoft 365" / "邮件")) mail.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before the exact comparison.
  // Slash, backslash and colon each become an underscore: "Re: 3/5" turns into "Re_ 3_5", and
  // "a/../b" into "a_.._b" with its dots kept. A mail without a date gets no prefix.
  std::sort(mail.begin(), mail.end());
  EXPECT_EQ(mail, (std::vector<std::string>{"2024-05-01 Hello (2).md", "2024-05-01 Hello.md", "Fwd_ 周报 (3_8).md",
                                            "Re_ 3_5 会议纪要.md", "a_.._b.md"}));
  EXPECT_TRUE(exists("Microsoft 365/联系人/Bo.md"));
  EXPECT_TRUE(exists("Microsoft 365/日历/2024-06-03 Standup.md"));
  EXPECT_NE(read("Microsoft 365/待办/Home/Pay.md").find("- [x] Pay"), std::string::npos);
  EXPECT_TRUE(exists("Microsoft 365/待办/任务/Call.md"));
}

TEST_F(Microsoft365Import, FetchFailuresEndTheImportBeforeAnyWrite) {
  EXPECT_EQ(error_of(call("import_microsoft365", args({}))), "请至少选择一种 Microsoft 365 数据");
  // Kinds are matched with their case, and one unknown kind refuses the whole request even though
  // "mail" beside it is valid.
  EXPECT_EQ(error_of(call("import_microsoft365", args({"mail", "Mail"}))), "不支持的 Microsoft 365 导入类型: Mail");
  EXPECT_FALSE(exists("Microsoft 365"));

  // One item per page makes 21 messages 21 pages, one more than is allowed. Contacts are fetched
  // first and succeed, yet no folder appears, so writing starts only after all kinds have been
  // read. Dropping one message gives 20 pages, which pass. That run creates the folder, so the
  // checks for its absence must come before it.
  peer.page_size = 1;
  std::vector<Json> many(21, Json{{"subject", "m"}});
  peer.set_collection("/me/messages", many);
  EXPECT_EQ(error_of(call("import_microsoft365", args({"contacts", "mail"}))),
            "Microsoft 365 返回的数据页数过多，已停止导入");
  EXPECT_FALSE(exists("Microsoft 365"));
  many.pop_back();
  peer.set_collection("/me/messages", many);
  EXPECT_EQ(value_of(call("import_microsoft365", args({"mail"})))["imported"], 20);

  peer.set_fault([&](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.target.find("contacts") == std::string::npos) return std::nullopt;
    ScriptedResponse s;
    s.body = Json{{"value", Json::array()}, {"@odata.nextLink", peer.content_host().url("/v1.0/me/contacts")}}.dump();
    return s;
  });
  EXPECT_EQ(error_of(call("import_microsoft365", args({"contacts"}))), "读取 Microsoft 365 数据失败: 分页地址不可信");
  EXPECT_TRUE(peer.content_host().requests().empty());

  peer.set_fault([](const RecordedRequest&) {
    ScriptedResponse s;
    s.body = "{not json";
    return std::optional(s);
  });
  EXPECT_EQ(error_of(call("import_microsoft365", args({"calendar"}))).rfind("解析 Microsoft 365 数据失败: ", 0), 0u);
  // The broken body would otherwise answer this request too. Without the fault, the peer's own
  // token check gives the 401.
  peer.set_fault({});
  EXPECT_EQ(error_of(call("import_microsoft365", {{"accessToken", "bad"}, {"kinds", {"todo"}}})).rfind(
                "读取 Microsoft 365 数据失败 (HTTP 401 Unauthorized): ", 0),
            0u);
}

}  // namespace
}  // namespace quillora::testing
