// GraphPeer: an in-memory drive on HttpPeer that answers the drive requests
// of the OneDrive store: items and children under the App Folder
// ("/v1.0/me/drive/special/approot", created on first access) and the drive
// root ("/v1.0/me/drive/root"), in colon-path form.
//
// GET of an item answers its JSON (with "folder" for a folder) or 404; POST
// to a children address creates a folder and answers 409 with
// "nameAlreadyExists" when the name is taken; DELETE answers 204 or 404.
// PUT of ":/content" stores a file up to max_upload bytes (413 above it);
// GET of ":/content" answers 302 to a second peer on another port, which
// serves the bytes and records whether any Authorization header reached it.
// Children come in pages of page_size items linked by "@odata.nextLink".
// A request without "Bearer <token>" gets 401. The fault hook, when it
// returns a response, answers in place of the drive. Nothing is retried.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_peer.h"

namespace quillora::testing {

class GraphPeer {
 public:
  using Fault = std::function<std::optional<ScriptedResponse>(const RecordedRequest&)>;

  explicit GraphPeer(std::string token = "token-1");

  HttpPeer& http() { return http_; }
  HttpPeer& content_host() { return content_; }
  // "http://127.0.0.1:<port>/v1.0".
  std::string graph_base() const;

  std::size_t page_size = 2;
  std::size_t max_upload = 4 << 20;

  // Paths such as "approot/a/b.md" or "root/Quillora/a".
  void add_folder(const std::string& path);
  void add_file(const std::string& path, std::string content);
  std::optional<std::string> file(const std::string& path) const;
  bool has_folder(const std::string& path) const;
  void set_fault(Fault fault);

  // True once a request reached the content host with an Authorization header.
  bool content_saw_authorization() const { return content_auth_.load(); }
  // "METHOD target" of every drive request, in order.
  std::vector<std::string> log() const;

 private:
  struct Item {
    bool folder = false;
    std::string content{};
  };
  ScriptedResponse handle(const RecordedRequest& request);
  ScriptedResponse item_json(const std::string& path, const Item& item, int status = 200) const;

  std::string token_;
  mutable std::mutex mutex_;
  std::map<std::string, Item> items_;
  Fault fault_;
  std::vector<std::string> log_;
  std::atomic<bool> content_auth_{false};
  HttpPeer content_;
  HttpPeer http_;
};

}  // namespace quillora::testing
