// BaiduPeer: a loopback double of the Baidu netdisk open platform on HttpPeer,
// over TLS with a throwaway CA, one peer per host: the file API host
// ("list", "create" of folders and of files from confirmed blocks, "precreate",
// "filemetas", "uinfo", "filemanager" delete, "locateupload"), the upload
// host (block "upload", which checks nothing but stores each part under its
// MD5), the download host that "dlink" names (ranged GET), a content host for
// redirects and the OAuth host ("/oauth/2.0/token", issuing new tokens with a
// lifetime). It keeps a tree: absolute path -> fs_id and bytes.
//
// A request whose access token is not one the peer issued gets errno 110.
// The fault hook sees every request with its method name ("list", "create",
// "precreate", "upload", "locateupload", "filemetas", "get", "uinfo",
// "delete", "token") and may answer in its place. Everything stops with the
// object, and by itself after HttpPeer::kLifetime.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/http_peer.h"
#include "support/temp_dir.h"
#include "sync/baidu/client.h"

namespace quillora::testing {

class BaiduPeer {
 public:
  using Fault = std::function<std::optional<ScriptedResponse>(const std::string& method, const RecordedRequest&)>;

  explicit BaiduPeer(std::string token = "token-1");

  // Hosts and trust pointing here, every wait scaled by 1/scale.
  sync::baidu::BaiduSettings settings(int scale = 100) const;

  HttpPeer& api() { return api_; }
  HttpPeer& upload_host() { return upload_; }
  HttpPeer& download_host() { return download_; }
  HttpPeer& content_host() { return content_; }
  HttpPeer& oauth() { return oauth_; }

  void add_folder(const std::string& path);
  void add_file(const std::string& path, std::string content);
  std::optional<std::string> file(const std::string& path) const;
  std::optional<std::int64_t> fs_id(const std::string& path) const;
  bool has_folder(const std::string& path) const;
  void remove(const std::string& path);

  void set_fault(Fault fault);
  // "method" of every request, in order (the download host's as "get").
  std::vector<std::string> log() const;
  std::size_t count(const std::string& method) const;

  // OAuth: the client the host accepts, the refresh token it takes and the
  // lifetime of what it issues.
  std::string client_id = "app-key";
  std::string client_secret = "app-secret";
  std::string refresh_token = "refresh-1";
  std::uint64_t lifetime = 2592000;
  void accept_token(const std::string& token);
  // Issued tokens take effect when issued; the given one stops working.
  void revoke_token(const std::string& token);
  std::string last_issued() const;

  // Replies of "precreate": 1 names every block, 2 when the stored file has
  // the same block digests.
  std::string dlink_scheme = "https";
  bool dlink_redirects = false;

 private:
  struct Node {
    bool dir = false;
    std::int64_t fs_id = 0;
    std::string content{};
    std::string block_list{};
  };
  ScriptedResponse api_request(const RecordedRequest& r);
  ScriptedResponse upload_request(const RecordedRequest& r);
  ScriptedResponse download_request(const RecordedRequest& r, bool content);
  ScriptedResponse oauth_request(const RecordedRequest& r);
  std::optional<ScriptedResponse> fault_for(const std::string& method, const RecordedRequest& r);
  bool token_ok(const std::map<std::string, std::string>& q) const;
  void ensure_parents(const std::string& path);

  TestCertificates certs_;
  TempDir dir_;
  std::string ca_path_;
  mutable std::mutex mutex_;
  std::map<std::string, Node> tree_;
  std::map<std::string, std::string> blocks_;  // md5 -> bytes
  std::set<std::string> tokens_;
  std::string last_issued_;
  std::int64_t next_id_ = 100;
  int issued_ = 0;
  Fault fault_;
  std::vector<std::string> log_;
  HttpPeer content_;
  HttpPeer download_;
  HttpPeer upload_;
  HttpPeer oauth_;
  HttpPeer api_;
};

}  // namespace quillora::testing
