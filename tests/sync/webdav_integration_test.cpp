// The WebDAV store against a real server (rclone serve webdav).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/base64.h"
#include "support/rclone_webdav.h"
#include "sync/remote.h"

namespace {

using quillora::sync::StoreError;
using quillora::sync::StoreErrorKind;
namespace fs = std::filesystem;
using quillora::sync::remote::RemoteBackend;
using quillora::sync::remote::RemoteEntry;
using quillora::sync::webdav::WebDavClient;
using quillora::testing::RcloneWebdav;
namespace remote = quillora::sync::remote;
namespace webdav = quillora::sync::webdav;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class WebdavStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RcloneWebdav::available()) GTEST_SKIP() << "rclone is not installed";
    server_ = std::make_unique<RcloneWebdav>();
    fs::create_directories(server_->dir() / "dav");
  }

  // A fresh backend on the folder "dav", as a round would build it.
  std::unique_ptr<RemoteBackend> backend(std::string password = {}) {
    if (password.empty()) password = server_->password();
    return std::make_unique<RemoteBackend>(std::in_place_type<WebDavClient>, server_->url("/dav/"), server_->user(),
                                           password);
  }

  std::unique_ptr<RcloneWebdav> server_;
};

TEST_F(WebdavStore, ReservedAndNonAsciiNamesGoUpThroughTheWalkAndDownUnchanged) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"笔记/a b#1%.md", "第一"}, {"x+y.md", "plus"}, {"[a]^|;=&.md", ""}, {"笔记/深/c.md", "deep"}};
  auto b = backend();
  for (const auto& [path, content] : files) {
    ASSERT_TRUE(remote::upload(*b, path, content)) << path;
  }
  for (const auto& [path, content] : files) {
    EXPECT_EQ(read_file(server_->dir() / "dav" / fs::path(path)), content) << path;
    auto down = remote::download(*backend(), path);
    ASSERT_TRUE(down) << down.error().text;
    EXPECT_EQ(*down, content);
  }
  auto listed = remote::list_recursive(*backend(), "");
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> paths;
  for (const RemoteEntry& e : *listed) paths.push_back(e.path + (e.is_dir ? "/" : ""));
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/[a]^|;=&.md", "/x+y.md", "/笔记/", "/笔记/a b#1%.md", "/笔记/深/",
                                             "/笔记/深/c.md"}));
  const auto file = std::find_if(listed->begin(), listed->end(), [](const RemoteEntry& e) { return e.path == "/x+y.md"; });
  ASSERT_NE(file, listed->end());
  EXPECT_EQ(file->size, 4u);
  ASSERT_TRUE(file->content_tag);
  EXPECT_EQ(file->content_tag->front(), '"');
  EXPECT_TRUE(file->modified);

  auto sub = remote::list_recursive(*backend(), "/笔记/");
  ASSERT_TRUE(sub) << sub.error();
  EXPECT_EQ(sub->size(), 3u);
  for (const RemoteEntry& e : *sub) EXPECT_TRUE(e.path.starts_with("/笔记/")) << e.path;
}

TEST_F(WebdavStore, ExistingFoldersAnswer405AndAreConfirmedByListing) {
  fs::create_directories(server_->dir() / "dav" / "a" / "b");
  EXPECT_TRUE(remote::ensure_dir(*backend(), "a/b"));
  EXPECT_TRUE(remote::ensure_dir(*backend(), "a\\b\\c"));
  EXPECT_TRUE(fs::is_directory(server_->dir() / "dav" / "a" / "b" / "c"));
  // A file where a folder is asked for answers 405 and fails the listing.
  std::ofstream(server_->dir() / "dav" / "f").put('x');
  auto made = remote::ensure_dir(*backend(), "f/g");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().text.starts_with("列出目录失败 (HTTP ") || made.error() == "WebDAV 目标不是目录") << made.error();
}

TEST_F(WebdavStore, MissingFilesAndBadPasswords) {
  auto b = backend();
  auto missing = remote::download(*b, "nope.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (StoreError{StoreErrorKind::kNotFound, "下载失败 (HTTP 404 Not Found)"}));
  EXPECT_TRUE(remote::delete_file(*b, "nope.md"));
  auto folder = remote::list_recursive(*b, "nowhere");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "列出目录失败 (HTTP 404 Not Found)");

  auto wrong = backend("wrong");
  EXPECT_EQ(remote::upload(*wrong, "a.md", "x").error(), "上传失败 (HTTP 401 Unauthorized)");
  EXPECT_EQ(remote::list_recursive(*wrong, "").error(), "列出目录失败 (HTTP 401 Unauthorized)");
  EXPECT_EQ(remote::download(*wrong, "a.md").error().text, "下载失败 (HTTP 401 Unauthorized)");
  EXPECT_FALSE(fs::exists(server_->dir() / "dav" / "a.md"));
}

TEST_F(WebdavStore, DeleteRemovesTheFileAndRefusesTheRoot) {
  auto b = backend();
  ASSERT_TRUE(remote::upload(*b, "n/a.md", "x"));
  for (std::string_view root : {"", "/", "//", "\\"}) {
    EXPECT_EQ(remote::delete_file(*b, root).error(), "拒绝删除远程同步根目录") << root;
  }
  EXPECT_TRUE(fs::exists(server_->dir() / "dav" / "n" / "a.md"));
  EXPECT_TRUE(remote::delete_file(*b, "n/a.md"));
  EXPECT_FALSE(fs::exists(server_->dir() / "dav" / "n" / "a.md"));
}

// What a writer killed mid-PUT leaves: the connection ends inside the body.
void send_partial_put(std::uint16_t port, const std::string& target, const std::string& auth) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string head = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + auth +
                           "\r\nContent-Length: 1000000\r\n\r\n" + std::string(4000, 'o');
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::close(fd);
}

TEST_F(WebdavStore, AnUploadCutShortIsReplacedByTheNextOne) {
  ASSERT_TRUE(remote::upload(*backend(), "k.md", "old"));
  send_partial_put(server_->port(), "/dav/k.md",
                   "Basic " + quillora::base64::encode(server_->user() + ":" + server_->password()));
  // The server holds the file locked (423) until it has noticed the cut; the
  // next round comes after that.
  auto up = remote::upload(*backend(), "k.md", "new content");
  for (int i = 0; i < 50 && !up && up.error().text.find("423") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    up = remote::upload(*backend(), "k.md", "new content");
  }
  ASSERT_TRUE(up) << up.error();
  auto down = remote::download(*backend(), "k.md");
  ASSERT_TRUE(down) << down.error().text;
  EXPECT_EQ(*down, "new content");
}

// Four threads uploading into folders none of them has made yet: every
// upload lands, whatever the server answers to the concurrent creations.
TEST_F(WebdavStore, ConcurrentUploadsIntoNewFoldersAllLand) {
  auto b = backend();
  constexpr int kThreads = 4, kEach = 60;
  std::vector<std::thread> threads;
  std::vector<std::string> failures[kThreads];
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string path = "p" + std::to_string(i % 15) + "/q" + std::to_string(i % 5) + "/" +
                                 std::to_string(t) + "-" + std::to_string(i) + ".md";
        if (auto r = remote::upload(*b, path, path); !r) failures[t].push_back(path + ": " + r.error().text);
      }
    });
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
  EXPECT_EQ(read_file(server_->dir() / "dav/p14/q4/3-59.md"), "p14/q4/3-59.md");
}

TEST_F(WebdavStore, IdentityIgnoresTrailingSlashes) {
  RemoteBackend with(std::in_place_type<WebDavClient>, server_->url("/dav///"), "u", "p");
  RemoteBackend without(std::in_place_type<WebDavClient>, server_->url("/dav"), "u", "p");
  EXPECT_EQ(*remote::remote_identity(with), server_->url("/dav") + "\nu");
  EXPECT_EQ(*remote::remote_identity(without), *remote::remote_identity(with));
  EXPECT_EQ(remote::name(with), "webdav");
}

}  // namespace
