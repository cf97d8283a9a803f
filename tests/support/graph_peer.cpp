/*
 * Plays a small cloud drive over two HTTP peers that share one map from full path to item. Drive
 * requests go to handle, which logs them, lets the fault hook answer first, checks the token,
 * turns the address into a path and an action, and then works on the map. A download is answered
 * with a redirect to the content peer, which reads the bytes from the same map. One mutex guards
 * the map, the log and the hook, while page_size and max_upload are read without a guard of their
 * own.
 */
#include "support/graph_peer.h"

#include <nlohmann/json.hpp>

#include "core/url.h"

namespace quillora::testing {
namespace {

constexpr std::string_view kPrefix = "/v1.0/me/drive/";

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

ScriptedResponse json_reply(int status, const nlohmann::ordered_json& body) {
  return ScriptedResponse{status, {{"Content-Type", "application/json"}}, body.dump()};
}

ScriptedResponse error_reply(int status, std::string_view code) {
  return json_reply(status, {{"error", {{"code", code}, {"message", "scripted"}}}});
}

}  // namespace

// The peers are declared after the state their handlers use, so that state is built before them
// and destroyed after them.
GraphPeer::GraphPeer(std::string token)
    : token_(std::move(token)),
      content_([this](const RecordedRequest& r) {
        if (r.header("Authorization")) content_auth_ = true;
        std::lock_guard lock(mutex_);
        // Decoding undoes the encoding that handle applies to the path in its Location header.
        const std::string path = url::percent_decode(r.target.substr(std::string_view("/blob/").size()));
        const auto it = items_.find(path);
        if (it == items_.end() || it->second.folder) return ScriptedResponse{404};
        return ScriptedResponse{200, {{"Content-Type", "application/octet-stream"}}, it->second.content};
      }),
      http_([this](const RecordedRequest& r) { return handle(r); }) {
  items_["root"] = Item{true, {}};
}

std::string GraphPeer::graph_base() const { return http_.url("/v1.0"); }

void GraphPeer::add_folder(const std::string& path) {
  std::lock_guard lock(mutex_);
  // For approot/a/b this sets approot/a/b, approot/a and approot, and stops when parent_of finds
  // no slash and returns an empty string. An item already at one of these paths is replaced by an
  // empty folder.
  for (std::string p = path; !p.empty(); p = parent_of(p)) items_[p] = Item{true, {}};
}

void GraphPeer::add_file(const std::string& path, std::string content) {
  // add_folder takes the mutex itself, so it has to run before the lock below; std::mutex must not
  // be locked twice by one thread.
  add_folder(parent_of(path));
  std::lock_guard lock(mutex_);
  items_[path] = Item{false, std::move(content)};
}

std::optional<std::string> GraphPeer::file(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = items_.find(path);
  if (it == items_.end() || it->second.folder) return std::nullopt;
  return it->second.content;
}

bool GraphPeer::has_folder(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = items_.find(path);
  return it != items_.end() && it->second.folder;
}

void GraphPeer::set_fault(Fault fault) {
  std::lock_guard lock(mutex_);
  fault_ = std::move(fault);
}

std::vector<std::string> GraphPeer::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

ScriptedResponse GraphPeer::item_json(const std::string& path, const Item& item, int status) const {
  nlohmann::ordered_json j;
  j["name"] = path == "approot" ? "Quillora" : name_of(path);
  j["size"] = item.content.size();
  j["lastModifiedDateTime"] = "2024-05-06T07:08:09Z";
  if (item.folder) {
    j["folder"] = {{"childCount", 0}};
  } else {
    j["file"] = nlohmann::ordered_json::object();
  }
  return json_reply(status, j);
}

ScriptedResponse GraphPeer::handle(const RecordedRequest& request) {
  Fault fault;
  {
    std::lock_guard lock(mutex_);
    log_.push_back(request.method + " " + request.target);
    // The hook is copied under the lock and called outside it, so a hook may call this object's
    // own locking methods, such as file or add_file.
    fault = fault_;
  }
  if (fault) {
    if (auto scripted = fault(request)) return *scripted;
  }
  // A missing header also differs from the expected text and gets 401. The hook has run by now, so
  // it can answer requests without a valid token.
  if (request.header("Authorization") != "Bearer " + token_) return error_reply(401, "InvalidAuthenticationToken");
  std::string target = request.target;
  std::string query;
  if (const std::size_t q = target.find('?'); q != std::string::npos) {
    query = target.substr(q + 1);
    target.resize(q);
  }
  if (!target.starts_with(kPrefix)) return error_reply(400, "invalidRequest");
  // Example: special/approot:/a/b.md:/content gives path approot, then action content, and at last
  // path approot/a/b.md. The address special/approot/children has no colon form and gives path
  // approot with action children.
  std::string rest = url::percent_decode(target.substr(kPrefix.size()));

  // The item's path, and what is asked of it.
  std::string path;
  if (rest.starts_with("special/approot")) {
    path = "approot";
    rest.erase(0, std::string_view("special/approot").size());
  } else if (rest.starts_with("root")) {
    path = "root";
    rest.erase(0, 4);
  } else {
    return error_reply(400, "invalidRequest");
  }
  std::string action;  // "", "children" or "content"
  if (rest.starts_with(":/")) {
    rest.erase(0, 2);
    for (std::string_view suffix : {":/children", ":/content"}) {
      if (rest.ends_with(suffix)) {
        action = std::string(suffix.substr(2));
        rest.resize(rest.size() - suffix.size());
      }
    }
    path += "/" + rest;
  } else if (rest == "/children") {
    action = "children";
  } else if (!rest.empty()) {
    return error_reply(400, "invalidRequest");
  }

  std::lock_guard lock(mutex_);
  // This must come before the lookup, or the first request for the app folder would find nothing.
  // try_emplace leaves an existing entry alone.
  if (path == "approot" || path.starts_with("approot/")) items_.try_emplace("approot", Item{true, {}});
  const auto it = items_.find(path);

  if (action == "content") {
    if (request.method == "PUT") {
      // The size is checked before the map is touched, so a refused upload leaves neither a file
      // nor new parent folders.
      if (request.body.size() > max_upload) return error_reply(413, "requestTooLarge");
      const auto parent = items_.find(parent_of(path));
      if (parent == items_.end() || !parent->second.folder) {
        // Graph makes the missing parents of a path upload.
        for (std::string p = parent_of(path); !p.empty() && !items_.contains(p); p = parent_of(p)) {
          items_[p] = Item{true, {}};
        }
      }
      // An upload onto an existing path replaces the item, and the status is 201 in that case too.
      items_[path] = Item{false, request.body};
      return item_json(path, items_[path], 201);
    }
    if (it == items_.end() || it->second.folder) return error_reply(404, "itemNotFound");
    return ScriptedResponse{302, {{"Location", content_.url("/blob/" + url::percent_encode(path, url::EncodeSet::kPathSegment))}}};
  }
  if (action == "children") {
    if (it == items_.end() || !it->second.folder) return error_reply(404, "itemNotFound");
    if (request.method == "POST") {
      // With exceptions turned off, a malformed body parses to a discarded value, which is not an
      // object and so gets 400.
      const auto body = nlohmann::json::parse(request.body, nullptr, false);
      if (!body.is_object() || !body.contains("name")) return error_reply(400, "invalidRequest");
      const std::string child = path + "/" + body["name"].get<std::string>();
      if (items_.contains(child)) return error_reply(409, "nameAlreadyExists");
      items_[child] = Item{true, {}};
      return item_json(child, items_[child], 201);
    }
    std::vector<std::string> children;
    // The map is sorted by path, so children keep the same order from page to page as long as the
    // drive does not change. Comparing parents leaves out deeper descendants.
    for (const auto& [p, item] : items_) {
      if (parent_of(p) == path && p != path) children.push_back(p);
    }
    // With page_size 2 and three children, the first page holds indexes 0 and 1 and links to
    // skiptoken 2. The second holds index 2 and has no link, because 2 + 2 is not below 3.
    std::size_t skip = 0;
    if (query.starts_with("$skiptoken=")) skip = std::stoul(query.substr(11));
    nlohmann::ordered_json page;
    page["value"] = nlohmann::ordered_json::array();
    for (std::size_t i = skip; i < children.size() && i < skip + page_size; ++i) {
      nlohmann::ordered_json j = nlohmann::ordered_json::parse(item_json(children[i], items_[children[i]]).body);
      page["value"].push_back(j);
    }
    if (skip + page_size < children.size()) {
      // The query was cut off target earlier, so the link carries just the new skiptoken.
      page["@odata.nextLink"] = http_.url(target + "?$skiptoken=" + std::to_string(skip + page_size));
    }
    return json_reply(200, page);
  }
  if (request.method == "GET") {
    if (it == items_.end()) return error_reply(404, "itemNotFound");
    return item_json(path, it->second);
  }
  if (request.method == "DELETE") {
    if (it == items_.end()) return error_reply(404, "itemNotFound");
    for (auto i = items_.begin(); i != items_.end();) {
      // The slash in the prefix keeps siblings: deleting approot/a removes approot/a/b but not
      // approot/ab. Going on from the iterator that erase returns keeps the loop valid.
      i = i->first == path || i->first.starts_with(path + "/") ? items_.erase(i) : std::next(i);
    }
    return ScriptedResponse{204};
  }
  return error_reply(405, "methodNotAllowed");
}

}  // namespace quillora::testing
