/*
 * Serves scripted collections, pages and resources over TLS, with a second peer for redirected
 * downloads. Tests fill the maps through the setters and hand settings() to the code under test,
 * which then reaches this peer and accepts its certificate through the CA file written by the
 * constructor. Each request to the main peer goes through handle: hook first, then the token, then
 * the path. One mutex guards the maps, the hook and the authorization flag, because the peers'
 * handlers and the test use them side by side.
 */
#include "support/graph_service_peer.h"

#include <fstream>

#include "core/url.h"

namespace quillora::testing {
namespace {

constexpr std::string_view kPrefix = "/v1.0";

// Without a question mark, find gives npos and substr keeps the whole target.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

std::size_t skip_of(const std::string& target) {
  const auto q = target.find("$skiptoken=");
  return q == std::string::npos ? 0 : std::stoul(target.substr(q + 11));
}

ScriptedResponse json_reply(const Json& body, int status = 200) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body.dump();
  return r;
}

}  // namespace

ScriptedResponse graph_error(int status, const std::string& code, const std::string& message) {
  return json_reply(Json{{"error", {{"code", code}, {"message", message}}}}, status);
}

// Declaration order matters here: certs_ must be built before http_ takes it, and the maps and the
// mutex before either peer can call its handler.
GraphServicePeer::GraphServicePeer(std::string token)
    : token_(std::move(token)),
      certs_(make_test_certificates({"localhost"}, {"127.0.0.1"})),
      content_([this](const RecordedRequest& r) {
        ScriptedResponse out;
        {
          std::lock_guard lock(mutex_);
          if (r.header("Authorization")) content_auth_ = true;
          // Drops the leading slash, so /r1 looks up resource r1, matching the Location that
          // handle builds.
          const std::string id = path_of(r.target).substr(1);
          const auto it = resources_.find(id);
          if (it == resources_.end()) {
            out.status = 404;
            return out;
          }
          out.body = it->second.first;
        }
        out.headers = {{"Content-Type", "application/octet-stream"}};
        return out;
      }),
      http_([this](const RecordedRequest& r) { return handle(r); }, certs_) {
  std::ofstream(dir_ / "ca.pem") << certs_.ca_pem;
}

std::string GraphServicePeer::root() const { return "https://127.0.0.1:" + std::to_string(http_.port()) + "/v1.0"; }

std::string GraphServicePeer::web_root() const { return "https://localhost:" + std::to_string(http_.port()); }

cloud_office::endpoints::Endpoints GraphServicePeer::settings() const {
  cloud_office::endpoints::Endpoints e;
  e.graph_global = root();
  // This is a different loopback address on port 1, which this peer does not serve, so requests
  // meant for the China root get no answer from here.
  e.graph_china = "https://127.0.0.2:1/v1.0";
  e.onenote_web = web_root();
  e.ca_file = (dir_ / "ca.pem").string();
  e.import_connect_timeout = std::chrono::milliseconds(5'000);
  e.import_idle_timeout = std::chrono::milliseconds(4'000);
  return e;
}

void GraphServicePeer::set_collection(const std::string& path, std::vector<Json> items) {
  // Replaces the whole list stored under the path. The key leaves out /v1.0, as handle strips that
  // prefix before its lookup.
  std::lock_guard lock(mutex_);
  collections_[path] = std::move(items);
}

void GraphServicePeer::set_page_html(const std::string& page_id, std::string html) {
  std::lock_guard lock(mutex_);
  pages_[page_id] = std::move(html);
}

void GraphServicePeer::set_resource(const std::string& id, std::string bytes, bool redirect) {
  std::lock_guard lock(mutex_);
  resources_[id] = {std::move(bytes), redirect};
}

std::string GraphServicePeer::resource_url(const std::string& id) const {
  return root() + "/me/onenote/resources/" + id + "/$value";
}

void GraphServicePeer::set_fault(Fault fault) {
  std::lock_guard lock(mutex_);
  fault_ = std::move(fault);
}

bool GraphServicePeer::content_saw_authorization() const {
  std::lock_guard lock(mutex_);
  return content_auth_;
}

std::vector<std::string> GraphServicePeer::paths() const {
  std::vector<std::string> out;
  for (const auto& r : http_.requests()) out.push_back(path_of(r.target));
  return out;
}

ScriptedResponse GraphServicePeer::handle(const RecordedRequest& request) {
  // The lambda gives the many early returns a single exit, so hook replies and errors get a
  // request-id as well.
  ScriptedResponse out = [&] {
    Fault fault;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock and called without it, so a hook may use the setters without locking
      // the mutex twice.
      fault = fault_;
    }
    if (fault)
      if (auto scripted = fault(request)) return *scripted;
    if (request.header("Authorization") != "Bearer " + token_)
      return graph_error(401, "InvalidAuthenticationToken", "Access token is empty or invalid.");
    // Decoding comes before the comparisons, so a resource address ending in %24value is
    // recognized as well as one ending in $value.
    const std::string full = url::percent_decode(path_of(request.target));
    if (!full.starts_with(kPrefix)) return graph_error(404, "UnknownError", "no such path");
    const std::string path = full.substr(kPrefix.size());
    std::lock_guard lock(mutex_);
    if (path.starts_with("/me/onenote/pages/") && path.ends_with("/content")) {
      // 18 and 8 are the lengths of the prefix and of /content. For /me/onenote/pages/p1/content,
      // 28 characters long, two remain and the id is p1.
      const std::string id = path.substr(18, path.size() - 18 - 8);
      const auto it = pages_.find(id);
      if (it == pages_.end()) return graph_error(404, "20102", "The page does not exist.");
      ScriptedResponse r;
      r.headers = {{"Content-Type", "text/html"}};
      r.body = it->second;
      return r;
    }
    if (path.starts_with("/me/onenote/resources/") && path.ends_with("/$value")) {
      // The same cut with a prefix of 22 and a suffix of 7 characters:
      // /me/onenote/resources/r1/$value has 31, which leaves r1.
      const std::string id = path.substr(22, path.size() - 22 - 7);
      const auto it = resources_.find(id);
      if (it == resources_.end()) return graph_error(404, "20102", "No resource.");
      ScriptedResponse r;
      if (it->second.second) {
        r.status = 302;
        r.headers = {{"Location", content_.url("/" + id)}};
        return r;
      }
      r.headers = {{"Content-Type", "application/octet-stream"}};
      r.body = it->second.first;
      return r;
    }
    const auto it = collections_.find(path);
    if (it == collections_.end()) return graph_error(404, "ResourceNotFound", "No such collection.");
    // The offset comes from the full target, since path has already lost its query. Without a
    // skiptoken it is 0, the first page.
    const std::size_t skip = skip_of(request.target);
    Json page = {{"value", Json::array()}};
    // With five items and page_size 2, pages start at 0, 2 and 4. The last holds one item and gets
    // no link, because 4 + 2 is not below 5. An offset past the end gives an empty page.
    for (std::size_t i = skip; i < it->second.size() && i < skip + page_size; ++i) page["value"].push_back(it->second[i]);
    if (skip + page_size < it->second.size())
      page["@odata.nextLink"] = root() + path + "?$skiptoken=" + std::to_string(skip + page_size);
    return json_reply(page);
  }();
  // The counter is atomic because the lock was released with the lambda; replies made at the same
  // time still get different numbers, starting with req-1.
  out.headers.emplace_back("request-id", "req-" + std::to_string(++replies_));
  return out;
}

}  // namespace quillora::testing
