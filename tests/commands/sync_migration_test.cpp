// onedrive_migrate_to_app_folder through dispatch_command against the Graph
// double: paging, order, skipping, fatal and per-entry failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "bridge/app_state.h"
#include "support/graph_peer.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"
#include "cloud_office/endpoints.h"
#include "sync/onedrive_migration.h"

namespace quillora::commands {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::invoke;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using testing::value_of;
namespace endpoints = cloud_office::endpoints;
namespace migration = sync::onedrive_migration;

// Each test gets a fresh fixture with its own data directory, app state and Graph double. Members
// are built top to bottom and destroyed in reverse, so `dir` must stay above `app`, which takes
// its paths from it and has to be gone before the directory is.
struct MigrationTest : ::testing::Test {
  testing::TempDir dir;
  bridge::AppState app{dir / "data", dir / "data" / "quillora.db"};
  testing::GateFlag gate;
  testing::GraphPeer graph{"T1"};

  void SetUp() override {
    gate.install(app);
    // The endpoint table outlives a single test, so what is set here stays in force until TearDown
    // resets it. The "-cn" suffix gives the China base a URL different from the global one.
    endpoints::Endpoints e;
    e.graph_global = graph.graph_base();
    e.graph_china = graph.graph_base() + "-cn";
    // The limits are short so that failures show quickly; the stalled download test needs this
    // idle limit to be well below its 20 s delay.
    e.connect_timeout = 2s;
    e.transfer_idle_timeout = 2s;
    endpoints::set(e);
  }
  void TearDown() override { endpoints::reset(); }

  // The default sends `cloud` as JSON null, which the command accepts like the global cloud. The
  // token matches the one the Graph double was built with.
  bridge::Reply migrate(Json cloud = nullptr) {
    return invoke(app, "onedrive_migrate_to_app_folder", {{"accessToken", "T1"}, {"cloud", cloud}});
  }
  // Index in the drive log of the first line containing `part`, or npos.
  std::size_t logged(std::string_view part) const {
    const auto log = graph.log();
    for (std::size_t i = 0; i < log.size(); ++i)
      if (log[i].find(part) != std::string::npos) return i;
    // npos is the largest size_t, so in an EXPECT_LT a missing entry on the right-hand side would
    // pass unnoticed; assert that entry's presence first, as is done for `put` below.
    return std::string::npos;
  }
  std::size_t count_logged(std::string_view prefix) const {
    const auto log = graph.log();
    return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
};

// Folders come first, parents before children, so that a target folder exists before anything is
// put in it. Files also go by depth: a.md and b.md precede a/x.md, and a/b/c.md is last. Within a
// depth the order is by bytes, which puts "Z" (0x5A) before "a" (0x61).
TEST(MigrationOrder, FoldersShallowFirstThenFilesByteOrder) {
  std::vector<migration::Entry> entries = {
      {"b.md", false}, {"a/b/c.md", false}, {"a/b", true}, {"a", true}, {"Z", true}, {"a.md", false}, {"a/x.md", false}};
  migration::sort_entries(entries);
  const std::vector<migration::Entry> want = {{"Z", true},        {"a", true},         {"a/b", true},     {"a.md", false},
                                              {"b.md", false},    {"a/x.md", false},   {"a/b/c.md", false}};
  EXPECT_EQ(entries, want);
}

TEST_F(MigrationTest, CopiesEveryPageInOrderSkipsWhatExistsAndRerunsAsSkips) {
  // The source folder has seven direct children (a, empty and n1 to n5), so pages of two force
  // several next-page links to be followed.
  graph.page_size = 2;
  graph.add_folder("root/Quillora");
  graph.add_file("root/Quillora/a/b/c.md", "deep");
  graph.add_folder("root/Quillora/empty");
  for (int i = 1; i <= 5; ++i) graph.add_file("root/Quillora/n" + std::to_string(i) + ".md", "note " + std::to_string(i));
  graph.add_file("approot/n3.md", "already there");

  const Json first = value_of(migrate());
  // Only files are counted: c.md, n1, n2, n4 and n5 are copied and n3 is skipped, while the
  // folders a, a/b and empty appear in neither number.
  EXPECT_EQ(first.dump(), R"({"copied":5,"skipped":1,"failed":[]})");
  EXPECT_EQ(graph.file("approot/a/b/c.md"), "deep");
  EXPECT_EQ(graph.file("approot/n5.md"), "note 5") << "the last page was followed";
  EXPECT_EQ(graph.file("approot/n3.md"), "already there") << "an existing item is not overwritten";
  EXPECT_TRUE(graph.has_folder("approot/empty"));
  EXPECT_EQ(graph.file("root/Quillora/n1.md"), "note 1") << "the source stays";

  const std::size_t a = logged("POST /v1.0/me/drive/special/approot/children");
  const std::size_t ab = logged("POST /v1.0/me/drive/special/approot:/a:/children");
  const std::size_t put = logged("PUT /v1.0/me/drive/special/approot:/a/b/c.md:/content");
  ASSERT_NE(put, std::string::npos);
  EXPECT_LT(a, ab);
  EXPECT_LT(ab, put);
  EXPECT_LT(logged("GET /v1.0/me/drive/root:/Quillora:/children?$skiptoken=4"), logged("PUT ")) << "listed before copying";

  const std::size_t puts = count_logged("PUT ");
  // The second run finds all six files in place, so the five copied before now count as skipped
  // too. The cloud name is matched by case: "China" passes here, while "china" is refused in the
  // next test.
  EXPECT_EQ(value_of(migrate("China")).dump(), R"({"copied":0,"skipped":6,"failed":[]})")
      << "\"China\" is the global cloud; a second run copies nothing";
  EXPECT_EQ(count_logged("PUT "), puts);
}

TEST_F(MigrationTest, ChinaIsRefusedBeforeAnyRequest) {
  for (const char* cloud : {"cn", "china", "21vianet"}) {
    EXPECT_EQ(error_of(migrate(cloud)), "世纪互联账号目前不支持委托式 App Folder 最小权限迁移");
  }
  // This has to be checked before the next call, which does send requests.
  EXPECT_TRUE(graph.log().empty());
  EXPECT_EQ(value_of(migrate()).dump(), R"({"copied":0,"skipped":0,"failed":[]})") << "a missing source is created";
  EXPECT_TRUE(graph.has_folder("root/Quillora"));
}

TEST_F(MigrationTest, ListingFailuresAreFatalDownloadFailuresPerEntry) {
  graph.add_file("root/Quillora/a.md", "A");
  graph.add_file("root/Quillora/gone.md", "G");
  graph.add_file("root/Quillora/z.md", "Z");
  graph.set_fault([](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.method == "GET" && r.target.find("root:/Quillora/gone.md:/content") != std::string::npos) {
      return ScriptedResponse{.status = 404, .body = R"({"error":{"code":"itemNotFound"}})"};
    }
    return std::nullopt;
  });
  // The raw string needs the delimiter j because the message itself contains a parenthesis
  // followed by a quote, which would end a plain R"(...)" literal early.
  EXPECT_EQ(value_of(migrate()).dump(), R"j({"copied":2,"skipped":0,"failed":["gone.md: 下载失败 (HTTP 404 Not Found)"]})j");
  EXPECT_FALSE(graph.file("approot/gone.md"));

  graph.set_fault([](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.target.find(":/children") != std::string::npos && r.method == "GET") return ScriptedResponse{.status = 403};
    return std::nullopt;
  });
  // Puts from the first run are already in the log, so the check compares counts before and after
  // instead of expecting zero.
  const std::size_t puts = count_logged("PUT ");
  EXPECT_EQ(error_of(migrate()), "列出目录失败 (HTTP 403 Forbidden)");
  EXPECT_EQ(count_logged("PUT "), puts);

  // A next-page link to another origin is not followed with the token.
  testing::HttpPeer elsewhere;
  const std::string foreign = elsewhere.url("/v1.0/me/drive/root:/Quillora:/children?$skiptoken=2");
  graph.set_fault([foreign](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.target.find(":/children") == std::string::npos || r.method != "GET") return std::nullopt;
    // The page itself is a valid, empty 200 reply, so the foreign link is the only thing that can
    // make the listing fail.
    return ScriptedResponse{.status = 200, .body = Json{{"value", Json::array()}, {"@odata.nextLink", foreign}}.dump()};
  });
  EXPECT_TRUE(error_of(migrate()).starts_with("列出目录失败")) << error_of(migrate());
  EXPECT_TRUE(elsewhere.requests().empty());

  // `migrate` always supplies a token, so the missing key has to be tested through `invoke`
  // directly.
  EXPECT_EQ(error_of(invoke(app, "onedrive_migrate_to_app_folder", {{"cloud", "global"}})),
            "invalid args `accessToken` for command `onedrive_migrate_to_app_folder`: command "
            "onedrive_migrate_to_app_folder missing required key accessToken");
}

// A download that stalls far past the store's idle limit fails its entry
// there; the migration goes on with the next file instead of hanging.
TEST_F(MigrationTest, AStalledDownloadFailsItsEntryAtTheIdleLimit) {
  graph.add_file("root/Quillora/a.md", "A");
  graph.add_file("root/Quillora/slow.md", "S");
  graph.set_fault([](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.method == "GET" && r.target.find("root:/Quillora/slow.md:/content") != std::string::npos) {
      return ScriptedResponse{.status = 200, .body = "S", .delay = 20s};
    }
    return std::nullopt;
  });
  const auto started = std::chrono::steady_clock::now();
  // The 60 s wait is longer than the 20 s delay, so a run that sat out the stall would still reply
  // and then fail the 15 s check.
  const Json summary = value_of(invoke(app, "onedrive_migrate_to_app_folder", {{"accessToken", "T1"}}, "main", 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_EQ(summary["copied"], 1) << summary.dump();
  // An ASSERT is used because the next line indexes the first element.
  ASSERT_EQ(summary["failed"].size(), 1u) << summary.dump();
  EXPECT_TRUE(summary["failed"][0].get<std::string>().starts_with("slow.md: ")) << summary.dump();
  EXPECT_EQ(graph.file("approot/a.md"), "A");
  EXPECT_FALSE(graph.file("approot/slow.md"));
}

}  // namespace
}  // namespace quillora::commands
