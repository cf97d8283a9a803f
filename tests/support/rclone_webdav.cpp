/*
 * Starts rclone on a port chosen just before and waits until it answers WebDAV requests. The
 * constructor drives it all: it prepares the folder and configuration, then takes a port, spawns
 * the server and lets dav_answers poll it, starting over with a new port when that fails. State
 * holds what must last as long as the server; child is its last member, so it is destroyed before
 * the temporary folder the server works in.
 */
#include "support/rclone_webdav.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/base64.h"
#include "core/error.h"
#include "core/http.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace quillora::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kReadyWithin = 10s;

}  // namespace

// Binding to port 0 makes the kernel pick a port, which getsockname then reads back. The socket is
// closed before the return, so another process can take the port first; the constructor's retries
// allow for that.
std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw Error("cannot find a free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool dav_answers(platform::process::Child& child, const std::string& url, const std::string& authorization,
                 std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    // Asked before each probe, so an early exit ends the wait at once instead of using up the
    // deadline.
    if (child.wait_for(0ms)) return false;  // exited: the port was taken
    http::Request probe;
    probe.method = "PROPFIND";
    probe.url = url;
    probe.headers = {{"Authorization", authorization}, {"Depth", "0"}};
    probe.timeout = 1s;
    // An HttpError and a status other than 207 both lead to another try, as the server may still
    // be starting.
    try {
      if (http::send(probe).status == 207) return true;
    } catch (const http::HttpError&) {
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

struct RcloneWebdav::State {
  RcloneWebdavOptions options;
  TempDir work;  // config, cache and (unless given) the served folder
  std::filesystem::path dir;
  std::uint16_t port = 0;
  std::optional<platform::process::Child> child;
};

bool RcloneWebdav::available() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    // The last element has no colon: substr then takes the rest and the loop breaks. An empty
    // element, as in "/usr/bin::/bin", gives the relative path "rclone" and so tests the current
    // folder.
    const std::size_t colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / "rclone";
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

RcloneWebdav::RcloneWebdav(RcloneWebdavOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->dir = state_->options.dir.value_or(state_->work / "served");
  std::filesystem::create_directories(state_->dir);
  const auto config = state_->work / "rclone.conf";
  // Naming an empty file keeps rclone away from the user's own configuration.
  std::ofstream(config).close();
  // Basic authentication splits at the first colon, so the password may contain colons but the
  // user name may not.
  const std::string auth =
      "Basic " + base64::encode(state_->options.user + ":" + state_->options.password);

  // A timeout is retried just like an early exit, so three silent servers take about 3 x 10 = 30
  // seconds before the throw.
  for (int attempt = 0; attempt < 3; ++attempt) {
    state_->port = free_loopback_port();
    platform::process::Options spawn;
    spawn.argv = {"rclone", "serve", "webdav", "--config", config.string(), "--cache-dir",
                  (state_->work / "cache").string(), "--addr", "127.0.0.1:" + std::to_string(state_->port),
                  "--user", state_->options.user, "--pass", state_->options.password, "--dir-cache-time", "0s"};
    for (const auto& a : state_->options.extra_args) spawn.argv.push_back(a);
    spawn.argv.push_back(state_->dir.string());
    spawn.end_group_on_exit = true;
    state_->child.emplace(platform::process::spawn(spawn));

    if (dav_answers(*state_->child, url("/"), auth, kReadyWithin)) return;
    state_->child.reset();
  }
  throw Error("rclone serve webdav did not become ready");
}

// Defined here because unique_ptr needs the complete State to delete it.
RcloneWebdav::~RcloneWebdav() = default;

std::uint16_t RcloneWebdav::port() const { return state_->port; }

std::string RcloneWebdav::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

const std::string& RcloneWebdav::user() const { return state_->options.user; }
const std::string& RcloneWebdav::password() const { return state_->options.password; }
const std::filesystem::path& RcloneWebdav::dir() const { return state_->dir; }

}  // namespace quillora::testing
