// GraphServicePeer: the OneNote and Microsoft 365 collections of the Graph
// service on an HttpPeer with TLS (a throwaway CA for 127.0.0.1 and
// localhost), so the imports' https-only rules hold against it.
//
// Collections answer in pages of page_size elements linked by
// "@odata.nextLink" on the same origin; page content answers its HTML;
// resources at "/v1.0/me/onenote/resources/<id>/$value" answer their bytes,
// or a 302 to the plain second peer (content_host), which records whether an
// Authorization header reached it. A request without "Bearer <token>" gets
// 401. Every reply carries "request-id"; error bodies have /error/code and
// /error/message. The fault hook answers in place of the service when it
// returns a response. settings() points the endpoints at the peer: the
// global Graph root, the OneNote web host as "localhost:PORT", the CA file
// and short time-outs. Stops with the object.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/http_peer.h"
#include "support/temp_dir.h"
#include "cloud_office/endpoints.h"

namespace quillora::testing {

class GraphServicePeer {
 public:
  using Fault = std::function<std::optional<ScriptedResponse>(const RecordedRequest&)>;
  explicit GraphServicePeer(std::string token = "token-1");

  HttpPeer& http() { return http_; }
  HttpPeer& content_host() { return content_; }
  // "https://127.0.0.1:<port>/v1.0".
  std::string root() const;
  // "https://localhost:<port>".
  std::string web_root() const;
  cloud_office::endpoints::Endpoints settings() const;

  std::size_t page_size = 2;
  // Collections by path below the root ("/me/onenote/notebooks", "/me/messages", ...).
  void set_collection(const std::string& path, std::vector<Json> items);
  void set_page_html(const std::string& page_id, std::string html);
  // A resource answered with its bytes, or with a 302 to the content host.
  void set_resource(const std::string& id, std::string bytes, bool redirect = false);
  std::string resource_url(const std::string& id) const;
  void set_fault(Fault fault);
  bool content_saw_authorization() const;
  // Paths (without query) of every request, in order.
  std::vector<std::string> paths() const;

 private:
  ScriptedResponse handle(const RecordedRequest& request);

  std::string token_;
  TempDir dir_;
  TestCertificates certs_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Json>> collections_;
  std::map<std::string, std::string> pages_;
  std::map<std::string, std::pair<std::string, bool>> resources_;
  Fault fault_;
  bool content_auth_ = false;
  std::atomic<std::size_t> replies_{0};
  HttpPeer content_;
  HttpPeer http_;
};

// A Graph error reply.
ScriptedResponse graph_error(int status, const std::string& code, const std::string& message);

}  // namespace quillora::testing
