// WebdavPeer: an in-memory WebDAV server on HttpPeer for what a real server
// cannot show: request sequences, generated trees far larger than a test
// would write to disk, and faults (scripted responses on the HttpPeer win
// over the tree, so a 5xx, a stall or a cut body can be put in front).
//
// It serves PROPFIND (depth 1, the folder's own response first), MKCOL
// (201, or 405 when the name exists), PUT, GET and DELETE below its base
// path, and checks the Basic authorization (401 otherwise). Folders can also
// come from a generator: a function from a folder path (relative, "" for the
// base) to its subfolder names, consulted for folders the tree does not hold.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_peer.h"

namespace quillora::testing {

class WebdavPeer {
 public:
  using Generator = std::function<std::optional<std::vector<std::string>>(const std::string& folder)>;

  WebdavPeer(std::string user = "u", std::string password = "p");

  HttpPeer& http() { return http_; }
  // "http://127.0.0.1:<port>/dav".
  std::string base_url() const;
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

  void add_folder(const std::string& path);
  void add_file(const std::string& path, std::string content);
  std::optional<std::string> file(const std::string& path) const;
  bool has_folder(const std::string& path) const;
  void set_generator(Generator generator);
  // Consulted before the tree for every authorised request below the base,
  // with the decoded path; a response answers it, nullopt lets the tree do.
  // It runs without the peer's lock, so it may edit the tree.
  using Interceptor = std::function<std::optional<ScriptedResponse>(const std::string& method, const std::string& path)>;
  void set_interceptor(Interceptor interceptor);

  // "METHOD /dav/path" for every request, in order.
  std::vector<std::string> log() const;
  void clear_log();

 private:
  ScriptedResponse handle(const RecordedRequest& request);
  std::optional<std::vector<std::string>> subfolders(const std::string& folder) const;

  std::string user_;
  std::string password_;
  mutable std::mutex mutex_;
  std::set<std::string> folders_{""};
  std::map<std::string, std::string> files_;
  Generator generator_;
  Interceptor interceptor_;
  std::vector<std::string> log_;
  HttpPeer http_;
};

}  // namespace quillora::testing
