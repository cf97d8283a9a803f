// RcloneWebdav: a real WebDAV server for tests, `rclone serve webdav` on a
// free loopback port with Basic authentication, serving a folder.
//
// It runs through platform/process with an empty configuration file and its
// own cache folder, and is ready once an authorised PROPFIND of its root is
// answered (within 10 s, else the constructor throws). Directory listings are
// not cached, so files written straight into the folder show at once. The
// server is killed in the destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace quillora::testing {

// A TCP port free on 127.0.0.1 at the time of the call.
std::uint16_t free_loopback_port();
// Sends an authorised PROPFIND of `url` (Depth 0) until the server answers
// 207, `child` exits or `within` has passed; true on the 207.
bool dav_answers(platform::process::Child& child, const std::string& url, const std::string& authorization,
                 std::chrono::milliseconds within);

struct RcloneWebdavOptions {
  std::string user = "quillora";
  std::string password = "p@ss word:1";
  // Served folder; a fresh temporary folder when not given.
  std::optional<std::filesystem::path> dir{};
  std::vector<std::string> extra_args{};
};

class RcloneWebdav {
 public:
  explicit RcloneWebdav(RcloneWebdavOptions options = {});
  ~RcloneWebdav();
  RcloneWebdav(const RcloneWebdav&) = delete;
  RcloneWebdav& operator=(const RcloneWebdav&) = delete;

  // True when rclone is on PATH.
  static bool available();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by path.
  std::string url(std::string_view path = "/") const;
  const std::string& user() const;
  const std::string& password() const;
  // The folder rclone serves.
  const std::filesystem::path& dir() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillora::testing
