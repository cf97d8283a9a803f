/*
 * Exercises the OneDrive client, from building addresses up to listing a whole tree. The
 * GraphBases tests compare strings built from made-up hosts, and the page and summary tests need
 * no fixture. GraphPeerTest points the endpoints at a local peer instead, so its calls are real
 * HTTP requests whose effects are read back from the peer's stored files and request log. A test
 * there can override replies with a fault function or queue one scripted reply for the next
 * request. The endpoints are process-wide, so both fixtures set them before a test and reset them
 * after it.
 */
#include "sync/onedrive.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/graph_peer.h"
#include "sync/remote.h"

namespace {

using quillora::sync::StoreError;
using quillora::sync::StoreErrorKind;
using namespace std::chrono_literals;
using quillora::sync::onedrive::OneDriveClient;
using quillora::testing::GraphPeer;
using quillora::testing::RecordedRequest;
using quillora::testing::ScriptedResponse;
namespace onedrive = quillora::sync::onedrive;
namespace remote = quillora::sync::remote;
namespace endpoints = quillora::cloud_office::endpoints;

// Gives the two clouds different hosts, so picking the wrong one shows up as a plain string
// mismatch.
class GraphBases : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoints::Endpoints e;
    e.graph_global = "https://g.test/v1.0";
    e.graph_china = "https://cn.test/v1.0";
    endpoints::set(e);
  }
  void TearDown() override { endpoints::reset(); }
};

TEST_F(GraphBases, CloudAndRootModeChooseTheBaseAndTheRoot) {
  struct Case {
    std::string_view cloud, mode;
    std::string_view normalised, label;
    bool app_folder;
  };
  // Cloud names match case-sensitively and unknown ones fall back to global: "cn" selects china,
  // but "CN" and "" do not. The app folder needs both the global cloud and the exact mode
  // "appFolder"; "AppFolder", "legacy" and any china row here end up under /Quillora.
  const Case cases[] = {
      {"global", "appFolder", "global", "App Folder (approot)", true},
      {"", "appFolder", "global", "App Folder (approot)", true},
      {"CN", "appFolder", "global", "App Folder (approot)", true},
      {"global", "AppFolder", "global", "/Quillora", false},
      {"global", "legacy", "global", "/Quillora", false},
      {"21vianet", "appFolder", "china", "/Quillora", false},
      {"cn", "legacy", "china", "/Quillora", false},
      {"china", "appFolder", "china", "/Quillora", false},
  };
  for (const Case& c : cases) {
    OneDriveClient client("t", c.cloud, c.mode);
    EXPECT_EQ(client.cloud(), c.normalised) << c.cloud << c.mode;
    EXPECT_EQ(client.root_label(), c.label) << c.cloud << c.mode;
    EXPECT_EQ(client.app_folder(), c.app_folder) << c.cloud << c.mode;
    EXPECT_EQ(client.graph_base(), c.normalised == "china" ? "https://cn.test/v1.0" : "https://g.test/v1.0");
  }
}

TEST_F(GraphBases, ItemAndChildrenAddresses) {
  OneDriveClient app("t", "global", "appFolder");
  OneDriveClient drive("t", "global", "legacy");
  struct Case {
    const OneDriveClient* client;
    std::string_view path;
    std::string_view item, children;
  };
  // Empty segments are dropped, so "", "/" and "a//b" need no cleaning by the caller. A path is
  // opened by ":/" and closed by ":" before /children, while the bare approot takes neither. In
  // legacy mode even the empty path has the colons, because /Quillora is itself a path below the
  // drive root. Reserved characters such as "#" and ":" are percent-encoded, whereas "+", "é",
  // ",", ";" and "@" stay as they are.
  const Case cases[] = {
      {&app, "", "https://g.test/v1.0/me/drive/special/approot", "https://g.test/v1.0/me/drive/special/approot/children"},
      {&app, "/", "https://g.test/v1.0/me/drive/special/approot", "https://g.test/v1.0/me/drive/special/approot/children"},
      {&app, "/notes//a b#1.md", "https://g.test/v1.0/me/drive/special/approot:/notes/a%20b%231.md",
       "https://g.test/v1.0/me/drive/special/approot:/notes/a%20b%231.md:/children"},
      {&app, "%?:&=+é,;@", "https://g.test/v1.0/me/drive/special/approot:/%25%3F%3A%26%3D+é,;@",
       "https://g.test/v1.0/me/drive/special/approot:/%25%3F%3A%26%3D+é,;@:/children"},
      {&drive, "", "https://g.test/v1.0/me/drive/root:/Quillora", "https://g.test/v1.0/me/drive/root:/Quillora:/children"},
      {&drive, "a/b", "https://g.test/v1.0/me/drive/root:/Quillora/a/b",
       "https://g.test/v1.0/me/drive/root:/Quillora/a/b:/children"},
      {&drive, "/a/b/", "https://g.test/v1.0/me/drive/root:/Quillora/a/b",
       "https://g.test/v1.0/me/drive/root:/Quillora/a/b:/children"},
      {&drive, "a//b", "https://g.test/v1.0/me/drive/root:/Quillora/a/b",
       "https://g.test/v1.0/me/drive/root:/Quillora/a/b:/children"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(onedrive::onedrive_item_url(*c.client, c.path), c.item) << c.path;
    EXPECT_EQ(onedrive::onedrive_children_url(*c.client, c.path), c.children) << c.path;
  }
  // Input is taken as a literal name, never as already encoded text: the "%" of "%20" becomes
  // "%25", which gives "%2520".
  EXPECT_EQ(onedrive::onedrive_encode_segment("a%20b"), "a%2520b");
}

TEST(ReadDriveItems, StrictPages) {
  // A folder is recognised by a non-null folder member, so {} counts and null does not. The
  // unknown member "x" is ignored, and a missing size stays unset instead of becoming 0.
  const auto page = onedrive::read_drive_items(
      R"({"value":[{"name":"a","size":3,"lastModifiedDateTime":"t","folder":{}},{"name":"b","folder":null,"x":[1]}],)"
      R"("@odata.nextLink":"https://n"})");
  ASSERT_EQ(page.value.size(), 2u);
  EXPECT_TRUE(page.value[0].folder);
  EXPECT_EQ(page.value[0].size, 3u);
  EXPECT_EQ(page.value[0].last_modified, "t");
  EXPECT_FALSE(page.value[1].folder);
  EXPECT_FALSE(page.value[1].size);
  EXPECT_EQ(page.next_link, "https://n");
  // In order: no value array, an item without a name, a negative size, a fractional size, a
  // duplicate key, text after the closing brace, and a name of the wrong type. One bad item
  // rejects the whole page.
  for (std::string_view bad : {R"({})", R"({"value":[{"size":1}]})", R"({"value":[{"name":"a","size":-1}]})",
                               R"({"value":[{"name":"a","size":1.5}]})", R"({"value":[{"name":"a","name":"b"}]})",
                               R"({"value":[]} x)", R"({"value":[{"name":5}]})"}) {
    EXPECT_THROW(onedrive::read_drive_items(bad), quillora::json::ParseError) << bad;
  }
}

TEST(OneDriveMigrationSummary, MembersInOrder) {
  quillora::Json j = onedrive::OneDriveMigrationSummary{2, 1, {"a.md: x"}};
  // Comparing the dumped text pins the member order as well as the values.
  EXPECT_EQ(j.dump(), R"({"copied":2,"skipped":1,"failed":["a.md: x"]})");
}

class GraphPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoints::Endpoints e;
    e.graph_global = peer_.graph_base();
    // The suffix keeps the china base different from the global one, though both lead to the same
    // peer.
    e.graph_china = peer_.graph_base() + "-cn";
    e.connect_timeout = 2s;
    // Short enough that the stalled download below fails long before its 3 s reply would arrive.
    e.transfer_idle_timeout = 400ms;
    endpoints::set(e);
  }
  void TearDown() override { endpoints::reset(); }

  // Shortens log lines to the method and the part after "/me/drive/", whose length is the 10 added
  // here, so "GET /v1.0/me/drive/special/approot" reads "GET special/approot". It expects drive
  // requests only, since a line must contain that text to be cut correctly.
  std::vector<std::string> drive_log() const {
    std::vector<std::string> out;
    for (const auto& line : peer_.log()) out.push_back(line.substr(0, line.find(' ')) + " " +
                                                       line.substr(line.find("/me/drive/") + 10));
    return out;
  }

  GraphPeer peer_;
};

TEST_F(GraphPeerTest, EnsureDirInBothRootModes) {
  OneDriveClient app("token-1", "global", "appFolder");
  ASSERT_TRUE(onedrive::ensure_dir(app, "/a/b"));
  EXPECT_TRUE(peer_.has_folder("approot/a/b"));
  // The walk goes from the root downwards: look a level up, and create it under its parent only
  // when it is missing. The approot already exists, so it costs one GET, while a and b cost a GET
  // and a POST each.
  EXPECT_EQ(drive_log(), (std::vector<std::string>{"GET special/approot", "GET special/approot:/a",
                                                   "POST special/approot/children", "GET special/approot:/a/b",
                                                   "POST special/approot:/a:/children"}));

  OneDriveClient drive("token-1", "global", "legacy");
  // Creating x also creates /Quillora on the way. The empty path that follows asks for the root
  // alone and succeeds because it is already there.
  ASSERT_TRUE(onedrive::ensure_dir(drive, "x"));
  ASSERT_TRUE(onedrive::ensure_dir(drive, ""));
  EXPECT_TRUE(peer_.has_folder("root/Quillora/x"));

  // Two creators of one folder: the later creation meets nameAlreadyExists.
  std::vector<std::expected<void, quillora::sync::StoreError>> results(2);
  std::vector<std::thread> threads;
  // The index is captured by value so that each thread writes its own slot; results already has
  // its final size, so no write can move the storage.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&, i] { results[i] = onedrive::ensure_dir(app, "p/q"); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error();
  EXPECT_TRUE(peer_.has_folder("approot/p/q"));
}

TEST_F(GraphPeerTest, ConflictRulesAndFilesTakenForFolders) {
  OneDriveClient drive("token-1", "global", "legacy");
  OneDriveClient app("token-1", "global", "appFolder");
  // The root's creation takes any 409; a folder's creation needs the code.
  peer_.set_fault([](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    // The body is not JSON and carries no error code, so the root's creation can only be judged by
    // its status.
    if (r.method == "POST" && r.target.ends_with("/root/children")) return ScriptedResponse{409, {}, "busy"};
    if (r.method == "POST" && r.target.find("special/approot") != std::string::npos) {
      return ScriptedResponse{409, {}, "{\"error\":{\"code\":\"other\"}}"};
    }
    // Returning no reply leaves the request to the peer's ordinary handling, which the GETs before
    // the creation rely on.
    return std::nullopt;
  });
  EXPECT_TRUE(onedrive::ensure_root(drive));
  // The reply body is appended to the status line, so the service's own reason reaches the caller.
  EXPECT_EQ(onedrive::ensure_dir(app, "a").error(), "创建目录 a 失败 (HTTP 409 Conflict): {\"error\":{\"code\":\"other\"}}");
  // Only the code counts: a message that names a folder called so is no conflict.
  const std::string named = "{\"error\":{\"code\":\"generalException\",\"message\":\"nameAlreadyExists failed\"}}";
  peer_.set_fault([&](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.method == "POST") return ScriptedResponse{500, {}, named};
    return std::nullopt;
  });
  EXPECT_EQ(onedrive::ensure_dir(app, "nameAlreadyExists").error(),
            "创建目录 nameAlreadyExists 失败 (HTTP 500 Internal Server Error): " + named);
  peer_.set_fault({});

  // A file standing where a folder is needed is an error, not something to replace. The message
  // names the first such level, so n/f/g below fails at n/f and never gets as far as g.
  peer_.add_file("root/Quillora", "not a folder");
  EXPECT_EQ(onedrive::ensure_root(drive).error(), "检查根目录失败: /Quillora 不是文件夹");
  peer_.add_file("approot/n/f", "x");
  EXPECT_EQ(onedrive::ensure_dir(app, "n/f").error(), "检查目录失败: n/f 不是文件夹");
  EXPECT_EQ(onedrive::ensure_dir(app, "n/f/g").error(), "检查目录失败: n/f 不是文件夹");
}

TEST_F(GraphPeerTest, UploadIsOnePutAndStatusesComeBackAsOneText) {
  remote::RemoteBackend app(std::in_place_type<OneDriveClient>, "token-1", "global", "appFolder");
  ASSERT_TRUE(remote::upload(app, "notes/sub/a.md", "abc"));
  // notes/sub was never created beforehand, yet the log holds a single PUT: upload does not check
  // or create parent folders itself.
  EXPECT_EQ(drive_log(), (std::vector<std::string>{"PUT special/approot:/notes/sub/a.md:/content"}));
  EXPECT_EQ(peer_.file("approot/notes/sub/a.md"), "abc");

  peer_.max_upload = 8;
  // Nine bytes against a limit of eight, the smallest body that is refused.
  EXPECT_EQ(remote::upload(app, "big.md", std::string(9, 'x')).error(), "上传失败 (HTTP 413 Payload Too Large)");
  remote::RemoteBackend expired(std::in_place_type<OneDriveClient>, "old", "global", "appFolder");
  EXPECT_EQ(remote::upload(expired, "a.md", "x").error(), "上传失败 (HTTP 401 Unauthorized)");
  EXPECT_EQ(remote::download(expired, "notes/sub/a.md").error().text, "下载失败 (HTTP 401 Unauthorized)");
  // The scripted reply answers one request only. A retry would reach the peer's normal handling
  // and succeed, so the expected error also shows that upload gives up on the first 429 despite
  // Retry-After.
  peer_.http().enqueue(ScriptedResponse{429, {{"Retry-After", "5"}}});
  EXPECT_EQ(remote::upload(app, "a.md", "x").error(), "上传失败 (HTTP 429 Too Many Requests)");
  peer_.http().enqueue(ScriptedResponse{503});
  EXPECT_EQ(remote::delete_file(app, "a.md").error(), "删除失败 (HTTP 503 Service Unavailable)");
  // A file that is already gone counts as deleted, so repeating a delete is harmless.
  EXPECT_TRUE(remote::delete_file(app, "missing.md"));
  EXPECT_TRUE(remote::delete_file(app, "notes/sub/a.md"));
  EXPECT_FALSE(peer_.file("approot/notes/sub/a.md"));
  // "//" has only empty segments and therefore addresses the sync root, which delete refuses.
  EXPECT_EQ(remote::delete_file(app, "//").error(), "拒绝删除远程同步根目录");
  EXPECT_EQ(*remote::remote_identity(app), "App Folder (approot)");
  EXPECT_EQ(remote::name(app), "onedrive");
}

TEST_F(GraphPeerTest, DownloadFollowsTheRedirectWithoutTheToken) {
  remote::RemoteBackend app(std::in_place_type<OneDriveClient>, "token-1", "global", "appFolder");
  peer_.add_file("approot/n/a b.md", std::string(5000, 'z'));
  auto got = remote::download(app, "n/a b.md");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, std::string(5000, 'z'));
  EXPECT_FALSE(peer_.content_saw_authorization());
  // The limit is one byte below the 5000 stored. Calling rfind with position 0 and comparing to 0
  // tests for a prefix.
  EXPECT_EQ(remote::download(app, "n/a b.md", 4999).error().text.rfind("读取下载内容失败: response body too large", 0), 0u);
  auto missing = remote::download(app, "n/none.md");
  // A missing file has its own error kind, so callers can tell it from other failures without
  // reading the text.
  EXPECT_EQ(missing.error(), (StoreError{StoreErrorKind::kNotFound, "下载失败 (HTTP 404 Not Found)"}));

  // Promises 100 bytes but sends 3, so the status arrives and the failure comes while reading the
  // body, with the read error's wording.
  ScriptedResponse cut{200};
  cut.body = "abc";
  cut.content_length = 100;
  peer_.http().enqueue(cut);
  EXPECT_TRUE(remote::download(app, "n/a b.md").error().text.starts_with("读取下载内容失败: error reading response body"));
  // Here nothing arrives within the 400 ms idle timeout, so the failure is reported for the
  // request itself and not for reading the body.
  ScriptedResponse silent{200};
  silent.delay = 3s;
  peer_.http().enqueue(silent);
  const auto stalled = remote::download(app, "n/a b.md").error().text;
  EXPECT_TRUE(stalled.starts_with("下载失败: error sending request for url (http://127.0.0.1:")) << stalled;
  EXPECT_NE(stalled.find("operation timed out"), std::string::npos) << stalled;
}

TEST_F(GraphPeerTest, TheWalkReadsEveryPageAndFailsWhole) {
  remote::RemoteBackend app(std::in_place_type<OneDriveClient>, "token-1", "global", "appFolder");
  // File fN holds N bytes, which lets the size check below prove that sizes stay with their names:
  // entry 3 is f3 with 3 bytes.
  for (int i = 0; i < 5; ++i) peer_.add_file("approot/f" + std::to_string(i), std::string(i, 'x'));
  peer_.add_folder("approot/sub");
  peer_.add_file("approot/sub/in.md", "in");
  auto listed = remote::list_recursive(app, "");
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> paths;
  for (const auto& e : *listed) {
    paths.push_back(e.path);
    EXPECT_FALSE(e.content_tag);
    EXPECT_EQ(e.modified, "2024-05-06T07:08:09Z");
  }
  // Paths start with a slash and are relative to the sync root, and a folder comes before its
  // contents.
  EXPECT_EQ(paths, (std::vector<std::string>{"/f0", "/f1", "/f2", "/f3", "/f4", "/sub", "/sub/in.md"}));
  EXPECT_EQ((*listed)[3].size, 3u);
  EXPECT_TRUE((*listed)[5].is_dir);
  auto sub = remote::list_recursive(app, "/sub/");
  ASSERT_TRUE(sub);
  // The listed folder itself is not part of the result, only what lies below it.
  EXPECT_EQ(sub->size(), 1u);

  struct Case {
    ScriptedResponse page3;
    std::string_view want;
  };
  const std::string foreign = R"({"value":[],"@odata.nextLink":"http://127.0.0.2:1/v1.0/x"})";
  // This page names itself as the next one. Following the link would never end, so it is refused
  // with the same error as a link to another host.
  const std::string repeat = R"({"value":[],"@odata.nextLink":")" + peer_.http().url(
      "/v1.0/me/drive/special/approot/children?$skiptoken=4") + "\"}";
  const Case cases[] = {
      {ScriptedResponse{500}, "列出目录失败 (HTTP 500 Internal Server Error)"},
      {ScriptedResponse{200, {}, "{\"value\":[{\"size\":1}]}"}, "解析列表响应失败: missing field `name`"},
      {ScriptedResponse{200, {}, foreign}, "列出目录失败: 分页地址无效"},
      {ScriptedResponse{200, {}, repeat}, "列出目录失败: 分页地址无效"},
  };
  for (const Case& c : cases) {
    // Earlier pages are served normally and only the one with $skiptoken=4 is replaced. The
    // listing must still fail as a whole, because a partial list would look as if the remaining
    // files did not exist.
    peer_.set_fault([&](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
      if (r.target.ends_with("$skiptoken=4")) return c.page3;
      return std::nullopt;
    });
    auto failed = remote::list_recursive(app, "");
    ASSERT_FALSE(failed) << c.want;
    EXPECT_TRUE(failed.error().text.starts_with(c.want)) << failed.error();
  }
}

}  // namespace
