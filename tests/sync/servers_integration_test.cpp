// Two devices through each WebDAV server people run, started by the test:
// rclone, nginx (WebDAV module with its PROPFIND extension) and Apache
// (mod_dav). The ledger round and the legacy round both.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>

#include "support/dav_servers.h"
#include "support/sync_device.h"
#include "sync/engine/sync_paths.h"
#include "sync/ledger/ledger_fixture.h"
#include "sync/ledger/round.h"
#include "sync/local_operation.h"
#include "sync/remote.h"

namespace quillora::sync {
namespace {

namespace fs = std::filesystem;
using ledger::test::Device;
using testing::DavKind;

// Each test runs once for each kind of server. The inherited dev_ is the first device and dev_b_
// the second, with separate folders but one server between them.
class Servers : public ledger::test::LedgerFixture, public ::testing::WithParamInterface<DavKind> {
 protected:
  // A server that is not installed skips the test. GTEST_SKIP returns from SetUp, so server_ stays
  // null, and the test body that would use it does not run.
  void SetUp() override {
    if (!testing::dav_available(GetParam())) GTEST_SKIP() << testing::dav_kind_name(GetParam()) << " is not installed";
    server_ = testing::start_dav(GetParam());
  }

  // Gives a new client on each call; the path chooses the base folder on the server.
  std::unique_ptr<remote::RemoteBackend> backend(std::string_view path = "/vault/") const {
    return std::make_unique<remote::RemoteBackend>(std::in_place_type<webdav::WebDavClient>, server_->url(path),
                                                   server_->user(), server_->password());
  }
  // Runs one ledger round inside a preemptible frame. A round that fails as a whole is reported
  // here and also returned as a result made from its error, so the caller's checks can go on.
  SyncResult round(Device& d, std::string_view path = "/vault/") {
    auto b = backend(path);
    auto r = local_operation::run_preemptible(
        [&](local_operation::RoundFrame& f) { return ledger::run_ledger_round(f, d.ctx(), d.root(), *b); });
    EXPECT_TRUE(r) << r.error();
    return r ? *r : SyncResult::from_error(r.error());
  }
  static void expect_clean(const SyncResult& r) {
    EXPECT_TRUE(r.errors.empty()) << (r.errors.empty() ? "" : r.errors.front());
  }
  // Maps the files that the engine's own scan lists to their content, so two devices are compared
  // by what takes part in the sync.
  static std::map<std::string, std::string> notes_of(Device& d) {
    std::map<std::string, std::string> out;
    for (const auto& [rel, h] : engine::scan_local_files(d.root())) out[rel] = d.read(rel);
    return out;
  }
  static std::map<std::string, std::string> notes_of(testing::SyncDevice& d) {
    std::map<std::string, std::string> out;
    // A listed file that cannot be read gets a marker text, which makes the comparison show it.
    for (const auto& [rel, h] : engine::scan_local_files(d.notes())) out[rel] = d.read(rel).value_or("<missing>");
    return out;
  }

  std::unique_ptr<testing::DavServer> server_;
  Device dev_b_{dir_ / "dev_b"};
};

TEST_P(Servers, TwoDevicesConvergeThroughTheLedger) {
  Device& a = dev_;
  Device& b = dev_b_;
  a.write("a.md", "# A\n\n见 [[docs/c]]\n");
  a.write("img/b.png", "png");
  a.write("docs/c.md", "---\naliases: [see]\n---\n# C\n```cpp\nint x;\n```\n");
  auto r = round(a);
  expect_clean(r);
  EXPECT_EQ(r.uploaded, 3u);
  r = round(b);
  expect_clean(r);
  EXPECT_EQ(r.downloaded, 3u);
  EXPECT_EQ(notes_of(b), notes_of(a));

  // What B did must not look like a change to A: its next round moves nothing.
  r = round(a);
  expect_clean(r);
  EXPECT_EQ(r.uploaded + r.downloaded, 0u);

  // B goes first to put its edit on the server, then A can fetch it.
  b.write("a.md", "# A edited on B\n");
  expect_clean(round(b));
  expect_clean(round(a));
  EXPECT_EQ(a.read("a.md"), "# A edited on B\n");

  // The deletion travels from A to B, and B's round counts it under deleted_remote. The img folder
  // held only this file and goes with it.
  fs::remove(a.root() / "img/b.png");
  expect_clean(round(a));
  r = round(b);
  expect_clean(r);
  EXPECT_EQ(r.deleted_remote, 1u);
  EXPECT_FALSE(fs::exists(b.root() / "img"));

  // Both devices edit before either syncs. A's round publishes its text first, so B is the one
  // that meets the conflict.
  a.write("a.md", "# from A\n");
  b.write("a.md", "# from B\n");
  expect_clean(round(a));
  r = round(b);
  expect_clean(r);
  EXPECT_EQ(r.conflicts, 1u);
  // Settles the conflict in B's database in favour of its own text. B's next round uploads that
  // one file, and A's round after it brings both to the same content.
  b.conn().execute_batch("UPDATE sync_conflicts SET resolution='keep_local' WHERE resolution='pending'");
  r = round(b);
  expect_clean(r);
  EXPECT_EQ(r.uploaded, 1u);
  expect_clean(round(a));
  EXPECT_EQ(notes_of(a), notes_of(b));
  EXPECT_EQ(a.read("a.md"), "# from B\n");
}

TEST_P(Servers, TwoDevicesConvergeThroughTheLegacyRound) {
  testing::SyncDevice a(dir_ / "la");
  testing::SyncDevice b(dir_ / "lb");
  auto backend_a = backend();
  auto backend_b = backend();
  a.write("sub/alpha.md", "# Alpha\nsee [[beta]]\n");
  a.write("beta.md", "# Beta 测试\n");
  auto r = a.round(*backend_a);
  // The message is evaluated only when the check fails, so front() is not reached on an empty
  // list.
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(r.uploaded, 2u);
  r = b.round(*backend_b);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(r.downloaded, 2u);
  EXPECT_EQ(notes_of(b), notes_of(a));

  b.write("beta.md", "# Beta from B\n");
  r = b.round(*backend());
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  r = a.round(*backend());
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(a.read("beta.md"), "# Beta from B\n");
  // Once both agree, a further round on each device must find nothing to do.
  for (auto* dev : {&a, &b}) {
    r = dev->round(*backend());
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    EXPECT_EQ(r.uploaded + r.downloaded + r.conflicts + r.deleted_remote, 0u);
  }
}

// A base address below folders that do not exist yet: they are made in order.
TEST_P(Servers, ABaseBelowMissingFoldersIsMadeWithThem) {
  dev_.write("n.md", "deep");
  auto r = round(dev_, "/a1/b2/vault/");
  expect_clean(r);
  EXPECT_EQ(r.uploaded, 1u);
  // The ledger keeps its objects in a folder of its own below the base, so this path shows that
  // the missing folders were made first.
  EXPECT_TRUE(fs::is_directory(server_->dir() / "a1/b2/vault/_quillora_sync_v4/objects"));
  expect_clean(round(dev_b_, "/a1/b2/vault/"));
  EXPECT_EQ(dev_b_.read("n.md"), "deep");

  testing::SyncDevice legacy(dir_ / "legacy");
  legacy.write("m.md", "legacy");
  // The legacy round has to make its base folders too, and stores the note there under its own
  // name.
  r = legacy.round(*backend("/c3/d4/"));
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_TRUE(fs::exists(server_->dir() / "c3/d4/m.md"));
}

// A folder that cannot be made is named in the failure (the one above the
// file, or the base itself where the server lets the step above pass).
TEST_P(Servers, AFolderThatCannotBeMadeIsNamed) {
  // With a plain file at a1, neither b2 nor vault can be made below it.
  std::ofstream(server_->dir() / "a1") << "a file where a folder belongs";
  auto made = remote::ensure_dir(*backend("/a1/b2/vault/"), "");
  ASSERT_FALSE(made);
  const std::string& text = made.error().text;
  EXPECT_TRUE(text.starts_with("创建远程目录 /a1/b2 失败 (HTTP ") || text.starts_with("创建远程目录 /a1/b2/vault 失败 (HTTP "))
      << text;
}

// The server's name becomes the end of the test name, and googletest takes only letters, digits
// and underscores there.
INSTANTIATE_TEST_SUITE_P(Dav, Servers, ::testing::Values(DavKind::kRclone, DavKind::kNginx, DavKind::kApache),
                         [](const auto& info) { return std::string(testing::dav_kind_name(info.param)); });

}  // namespace
}  // namespace quillora::sync
