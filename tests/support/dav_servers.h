// Real WebDAV servers from Debian for tests, each on a free loopback port
// with Basic authentication, serving a fresh folder:
//   kRclone  `rclone serve webdav` (RcloneWebdav)
//   kNginx   nginx with the WebDAV module and its PROPFIND extension, as a
//            site configures it (no full-path PUT: missing folders are 409)
//   kApache  Apache httpd with mod_dav and mod_dav_fs
// nginx and Apache run in the foreground from a configuration, prefix, lock
// database and logs of their own in a temporary folder; none of the system's
// configuration is read. A server is ready once an authorised PROPFIND of
// its root answers 207 (within 10 s, else the constructor throws) and is
// killed with its process group in the destructor.
//
// Run as root, Apache drops to "nobody", so the served folder is handed to
// that user; nginx runs as one process of the caller's user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::testing {

enum class DavKind { kRclone, kNginx, kApache };

std::string_view dav_kind_name(DavKind kind);
inline void PrintTo(DavKind kind, std::ostream* os) { *os << dav_kind_name(kind); }

class DavServer {
 public:
  virtual ~DavServer() = default;
  // "http://127.0.0.1:<port>" followed by path.
  virtual std::string url(std::string_view path = "/") const = 0;
  virtual const std::string& user() const = 0;
  virtual const std::string& password() const = 0;
  // The folder served at "/".
  virtual const std::filesystem::path& dir() const = 0;
  // The requests the server logged so far, one "METHOD /path STATUS SENT
  // RECEIVED" a line, SENT the body bytes of the answer and RECEIVED the
  // bytes of the request (nginx and Apache; rclone keeps no such log and
  // gives an empty list).
  virtual std::vector<std::string> requests() const { return {}; }
};

// True when the server's programs are installed.
bool dav_available(DavKind kind);

// Starts a server of the kind; throws when it does not come up.
std::unique_ptr<DavServer> start_dav(DavKind kind);

}  // namespace quillora::testing
