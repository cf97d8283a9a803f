/*
 * Starts WebDAV servers behind the DavServer interface. start_dav picks a wrapper around
 * RcloneWebdav or a ConfiguredServer, whose constructor fills a work folder with the password file
 * and a configuration, spawns the program and returns only once it answers an authorised request.
 * The configuration and url() both read port_, so a new port means a newly written configuration.
 * start_dav does not look whether the programs are installed; dav_available answers that
 * beforehand.
 */
#include "support/dav_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "core/base64.h"
#include "core/error.h"
#include "core/http.h"
#include "platform/process.h"
#include "support/rclone_webdav.h"
#include "support/temp_dir.h"

namespace quillora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The limit of one start attempt; ConfiguredServer makes up to three of them.
constexpr auto kReadyWithin = 10s;
constexpr std::string_view kNginx = "/usr/sbin/nginx";
constexpr std::string_view kNginxDavExt = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so";
constexpr std::string_view kApache = "/usr/sbin/apache2";
constexpr std::string_view kApacheModules = "/usr/lib/apache2/modules";

// "user:{SHA}base64(sha1(password))", read by both nginx and Apache.
std::string htpasswd_line(const std::string& user, const std::string& password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest returns 1 on success. A SHA-1 digest is 20 bytes, so its Base64 form is 28
  // characters.
  if (EVP_Digest(password.data(), password.size(), digest, &length, EVP_sha1(), nullptr) != 1)
    throw Error("sha1 failed");
  return user + ":{SHA}" + base64::encode(std::string_view(reinterpret_cast<const char*>(digest), length)) + "\n";
}

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw Error("cannot write " + file.string());
}

// Owns the rclone server as a member, so both end together. requests() is not overridden and stays
// the empty list of the base.
class RcloneServer final : public DavServer {
 public:
  std::string url(std::string_view path) const override { return server_.url(path); }
  const std::string& user() const override { return server_.user(); }
  const std::string& password() const override { return server_.password(); }
  const fs::path& dir() const override { return server_.dir(); }

 private:
  RcloneWebdav server_;
};

// nginx and Apache: a configuration written for a port, one foreground
// process group, an access log of "METHOD /path STATUS SENT RECEIVED".
class ConfiguredServer final : public DavServer {
 public:
  explicit ConfiguredServer(DavKind kind) : kind_(kind) {
    served_ = work_ / "served";
    fs::create_directories(served_);
    write_text(work_ / "htpasswd", htpasswd_line(user_, password_));
    // Runs after served_ and htpasswd exist, because both change owner in it. The root check
    // matches the one in apache_config, which adds the User and Group lines.
    if (kind_ == DavKind::kApache && ::geteuid() == 0) hand_to_nobody();
    const std::string auth = "Basic " + base64::encode(user_ + ":" + password_);
    // A port found free can be taken by another process before the server binds it, so a failed
    // start is tried again with a new port.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = free_loopback_port();
      // Drops the lines of a failed attempt, so requests() reports the running server only.
      fs::remove(work_ / "access.log");
      platform::process::Options spawn;
      // Apache serves from child processes, so ending the parent alone could leave them running on
      // the port.
      spawn.end_group_on_exit = true;
      if (kind_ == DavKind::kNginx) {
        write_text(work_ / "nginx.conf", nginx_config());
        // -p makes the work folder nginx's prefix. -e names the error log for the time before the
        // configuration is read, when nginx would otherwise open its built-in path.
        spawn.argv = {std::string(kNginx), "-p", work_.path().string() + "/", "-c", (work_ / "nginx.conf").string(),
                      "-e", (work_ / "error.log").string()};
      } else {
        write_text(work_ / "httpd.conf", apache_config());
        spawn.argv = {std::string(kApache), "-f", (work_ / "httpd.conf").string(), "-DFOREGROUND"};
      }
      child_.emplace(platform::process::spawn(spawn));
      if (dav_answers(*child_, url("/"), auth, kReadyWithin)) return;
      // Ends the failed server before the next attempt rewrites the configuration it was started
      // with.
      child_.reset();
    }
    std::ifstream log(work_ / "error.log");
    // Despite the name, the message gets the first 2000 characters of the log. The log is kept
    // between attempts, so it begins with the first failure.
    std::string tail((std::istreambuf_iterator<char>(log)), {});
    throw Error(std::string(dav_kind_name(kind_)) + " did not become ready: " + tail.substr(0, 2000));
  }

  std::string url(std::string_view path) const override {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  const std::string& user() const override { return user_; }
  const std::string& password() const override { return password_; }
  const fs::path& dir() const override { return served_; }

  // Reads the log afresh at each call. It is not cleared once the server is ready, so the start-up
  // probes the server answered are among the lines.
  std::vector<std::string> requests() const override {
    std::vector<std::string> out;
    std::ifstream log(work_ / "access.log");
    for (std::string line; std::getline(log, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }

 private:
  std::string nginx_config() const {
    const std::string w = work_.path().string();
    // With daemon and master_process off, nginx is a single foreground process that the child
    // handle controls directly. The temporary paths are all set because the defaults lie in system
    // folders that an ordinary user cannot write. A client_max_body_size of 0 lifts nginx's 1 MB
    // upload limit. The fields of log_format keep the order that requests() promises.
    return "load_module " + std::string(kNginxDavExt) +
           ";\n"
           "daemon off;\nmaster_process off;\nworker_processes 1;\n"
           "error_log " + w + "/error.log;\npid " + w +
           "/nginx.pid;\n"
           "events { worker_connections 256; }\n"
           "http {\n"
           "  log_format requests '$request_method $request_uri $status $body_bytes_sent $request_length';\n"
           "  access_log " + w + "/access.log requests;\n"
           "  client_body_temp_path " + w + "/body;\n  proxy_temp_path " + w + "/proxy;\n"
           "  fastcgi_temp_path " + w + "/fastcgi;\n  uwsgi_temp_path " + w + "/uwsgi;\n"
           "  scgi_temp_path " + w + "/scgi;\n"
           "  client_max_body_size 0;\n"
           "  server {\n"
           "    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
           "    root " + served_.string() + ";\n"
           "    location / {\n"
           "      dav_methods PUT DELETE MKCOL COPY MOVE;\n"
           "      dav_ext_methods PROPFIND OPTIONS;\n"
           "      dav_access user:rw;\n"
           "      auth_basic \"quillora\";\n"
           "      auth_basic_user_file " + w + "/htpasswd;\n"
           "    }\n"
           "  }\n"
           "}\n";
  }

  std::string apache_config() const {
    const std::string w = work_.path().string();
    const std::string m = std::string(kApacheModules) + "/";
    std::string c;
    for (const char* module : {"mpm_event", "authn_core", "authn_file", "auth_basic", "authz_core", "authz_user",
                               "dav", "dav_fs"}) {
      // For example, "dav_fs" gives "LoadModule dav_fs_module
      // /usr/lib/apache2/modules/mod_dav_fs.so".
      c += "LoadModule " + std::string(module) + "_module " + m + "mod_" + module + ".so\n";
    }
    // MaxRequestWorkers is ServerLimit times ThreadsPerChild, 1 * 16 = 16, so one child process
    // handles all requests. The mutex, lock database, PID and runtime files are placed in the work
    // folder to keep clear of a system Apache.
    c += "ServerRoot " + w + "\nServerName 127.0.0.1\nListen 127.0.0.1:" + std::to_string(port_) +
         "\nPidFile " + w + "/httpd.pid\nDefaultRuntimeDir " + w + "\nMutex file:" + w + " default\nErrorLog " + w +
         "/error.log\nLogFormat \"%m %U %>s %B %I\" requests\nCustomLog " + w + "/access.log requests\n" +
         "StartServers 1\nServerLimit 1\nThreadsPerChild 16\nMaxRequestWorkers 16\n"
         "DavLockDB " + w + "/davlock\nDocumentRoot " + served_.string() + "\n";
    if (::geteuid() == 0) c += "User nobody\nGroup nogroup\n";
    // Denies the whole file system first; the more specific block for the served folder then
    // replaces that rule with a password check.
    c += "<Directory />\n  Require all denied\n</Directory>\n"
         "<Directory " + served_.string() +
         ">\n  Dav On\n  AuthType Basic\n  AuthName quillora\n  AuthUserFile " + w +
         "/htpasswd\n  Require valid-user\n  Options None\n  AllowOverride None\n</Directory>\n";
    return c;
  }

  // The children that serve requests run as nobody: they must reach the
  // folder, write into it and read the password and lock files.
  void hand_to_nobody() {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) throw Error("no user nobody");
    // Mode 0711: others may pass through the folder but not list it.
    fs::permissions(work_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // Checks the parents without changing them. For a work folder /tmp/x only /tmp is checked, as
    // the loop stops at the root.
    for (fs::path p = work_.path().parent_path(); p != p.root_path(); p = p.parent_path()) {
      if ((fs::status(p).permissions() & fs::perms::others_exec) == fs::perms::none)
        throw Error("nobody cannot reach " + p.string());
    }
    for (const fs::path& p : {work_.path(), served_, work_ / "htpasswd"}) {
      if (::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) throw Error("chown failed: " + p.string());
    }
  }

  DavKind kind_;
  TempDir work_;
  fs::path served_;
  std::string user_ = "quillora";
  // Holds characters that need care in URLs and headers. The colon is allowed because Basic
  // credentials split at the first one, so only the user name must be free of colons.
  std::string password_ = "p@ss word:1";
  std::uint16_t port_ = 0;
  // Declared last so that it is destroyed first: the server ends before its work folder goes.
  std::optional<platform::process::Child> child_;
};

}  // namespace

std::string_view dav_kind_name(DavKind kind) {
  switch (kind) {
    case DavKind::kRclone:
      return "rclone";
    case DavKind::kNginx:
      return "nginx";
    case DavKind::kApache:
      return "apache";
  }
  return "?";
}

bool dav_available(DavKind kind) {
  switch (kind) {
    case DavKind::kRclone:
      return RcloneWebdav::available();
    case DavKind::kNginx:
      // access() needs a terminated string; data() provides one because the constant views a whole
      // literal.
      return ::access(kNginx.data(), X_OK) == 0 && fs::exists(kNginxDavExt);
    case DavKind::kApache:
      return ::access(kApache.data(), X_OK) == 0 && fs::exists(std::string(kApacheModules) + "/mod_dav_fs.so");
  }
  return false;
}

std::unique_ptr<DavServer> start_dav(DavKind kind) {
  if (kind == DavKind::kRclone) return std::make_unique<RcloneServer>();
  // ConfiguredServer treats any kind other than kNginx as Apache, so a new kind needs its own
  // branch there.
  return std::make_unique<ConfiguredServer>(kind);
}

}  // namespace quillora::testing
