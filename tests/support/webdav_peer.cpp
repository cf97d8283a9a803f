/*
 * Answers WebDAV requests from two in-memory collections, a set of folders and a map of files.
 * Their keys are decoded paths relative to the base, without outer slashes, and "" is the base
 * itself. handle() logs a request, checks the credentials, normalises the path, offers it to the
 * interceptor and then acts on the tree. Tests edit and inspect the same tree through the public
 * methods, with mutex_ guarding the state that both sides touch.
 */
#include "support/webdav_peer.h"

#include "core/base64.h"
#include "core/url.h"

namespace quillora::testing {
namespace {

constexpr std::string_view kBase = "/dav";

// "a/b/c" gives "a/b"; both "a" and "" give "", the base.
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Encodes segment by segment so the separating slashes survive. For "a/b" start goes 0, 2, 4 and
// the loop ends past size 3, giving "/dav/a/b"; the base as a folder gives "/dav/".
std::string href_of(const std::string& path, bool folder) {
  std::string out(kBase);
  std::size_t start = 0;
  while (!path.empty() && start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    out += "/" + url::percent_encode(path.substr(start, slash - start), url::EncodeSet::kPathSegment);
    start = slash + 1;
  }
  return folder ? out + "/" : out;
}

// The etag is the quoted size, so it changes only when the length does.
std::string response_xml(const std::string& path, bool folder, std::size_t size) {
  return "<D:response><D:href>" + href_of(path, folder) + "</D:href><D:propstat><D:prop><D:resourcetype>" +
         (folder ? "<D:collection/>" : "") + "</D:resourcetype><D:getcontentlength>" + std::to_string(size) +
         "</D:getcontentlength><D:getetag>\"" + std::to_string(size) +
         "\"</D:getetag></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

}  // namespace

// http_ is declared last, so the members handle() uses exist before the server does.
WebdavPeer::WebdavPeer(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)),
      http_([this](const RecordedRequest& r) { return handle(r); }) {}

std::string WebdavPeer::base_url() const { return http_.url(kBase); }

void WebdavPeer::add_folder(const std::string& path) {
  std::lock_guard lock(mutex_);
  std::string p = path;
  // Adds the ancestors too: "a/b/c" inserts "a/b/c", "a/b" and "a". The base is in the set from
  // the start.
  while (!p.empty()) {
    folders_.insert(p);
    p = parent_of(p);
  }
}

void WebdavPeer::add_file(const std::string& path, std::string content) {
  // Must come before the lock: add_folder takes the same mutex, which is not recursive.
  add_folder(parent_of(path));
  std::lock_guard lock(mutex_);
  files_[path] = std::move(content);
}

std::optional<std::string> WebdavPeer::file(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = files_.find(path);
  return it == files_.end() ? std::nullopt : std::optional(it->second);
}

bool WebdavPeer::has_folder(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return folders_.contains(path);
}

void WebdavPeer::set_generator(Generator generator) {
  std::lock_guard lock(mutex_);
  generator_ = std::move(generator);
}

std::vector<std::string> WebdavPeer::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void WebdavPeer::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// The caller must hold mutex_. The generator therefore runs under the lock and must not call the
// peer's public methods that take it, unlike the interceptor. An empty list means a folder without
// subfolders, nullopt means no such folder.
std::optional<std::vector<std::string>> WebdavPeer::subfolders(const std::string& folder) const {
  if (folders_.contains(folder)) {
    std::vector<std::string> names;
    for (const auto& f : folders_) {
      // Skips the base, which is its own parent and would list itself. Under "a" the entry "a/b"
      // is cut at 2, leaving "b".
      if (!f.empty() && parent_of(f) == folder) names.push_back(f.substr(folder.empty() ? 0 : folder.size() + 1));
    }
    return names;
  }
  if (generator_) return generator_(folder);
  return std::nullopt;
}

void WebdavPeer::set_interceptor(Interceptor interceptor) {
  std::lock_guard lock(mutex_);
  interceptor_ = std::move(interceptor);
}

ScriptedResponse WebdavPeer::handle(const RecordedRequest& request) {
  std::string target = request.target;
  {
    std::lock_guard lock(mutex_);
    // Logged before the checks and with the target still encoded, so refused requests show up as
    // well.
    log_.push_back(request.method + " " + target);
  }
  if (request.header("Authorization") != "Basic " + base64::encode(user_ + ":" + password_)) {
    return ScriptedResponse{401, {{"WWW-Authenticate", "Basic realm=\"dav\""}}, ""};
  }
  if (!target.starts_with(kBase)) return ScriptedResponse{404, {}, ""};
  std::string path = url::percent_decode(target.substr(kBase.size()));
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  // "/dav/a/b/" has become "a/b/" here; the slash is remembered, then dropped, because the keys
  // have none.
  const bool trailing = !path.empty() && path.back() == '/';
  while (!path.empty() && path.back() == '/') path.pop_back();

  Interceptor interceptor;
  {
    std::lock_guard lock(mutex_);
    // The copy stays valid during the call even if a test sets another interceptor meanwhile.
    interceptor = interceptor_;
  }
  if (interceptor)
    if (auto answer = interceptor(request.method, path)) return std::move(*answer);

  std::lock_guard lock(mutex_);
  if (request.method == "PROPFIND") {
    // With a trailing slash the path is asked for as a folder, so a file does not match.
    if (files_.contains(path) && !trailing) {
      return ScriptedResponse{207, {{"Content-Type", "application/xml"}},
                              "<D:multistatus xmlns:D=\"DAV:\">" + response_xml(path, false, files_[path].size()) +
                                  "</D:multistatus>"};
    }
    auto subs = subfolders(path);
    if (!subs) return ScriptedResponse{404, {}, ""};
    std::string body = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">" + response_xml(path, true, 0);
    for (const auto& name : *subs) body += response_xml(path.empty() ? name : path + "/" + name, true, 0);
    for (const auto& [f, content] : files_) {
      if (parent_of(f) == path) body += response_xml(f, false, content.size());
    }
    return ScriptedResponse{207, {{"Content-Type", "application/xml"}}, body + "</D:multistatus>"};
  }
  if (request.method == "MKCOL") {
    // An existing name is reported before a missing parent. The parent must be in folders_; one
    // known just to the generator gives 409.
    if (folders_.contains(path) || files_.contains(path)) return ScriptedResponse{405, {}, ""};
    if (!folders_.contains(parent_of(path))) return ScriptedResponse{409, {}, ""};
    folders_.insert(path);
    return ScriptedResponse{201, {}, ""};
  }
  if (request.method == "PUT") {
    if (!folders_.contains(parent_of(path))) return ScriptedResponse{409, {}, ""};
    files_[path] = request.body;
    // Replacing a file answers 201 as well, the same as creating it.
    return ScriptedResponse{201, {}, ""};
  }
  if (request.method == "GET") {
    const auto it = files_.find(path);
    if (it == files_.end()) return ScriptedResponse{404, {}, ""};
    return ScriptedResponse{200, {}, it->second};
  }
  if (request.method == "DELETE") {
    // Looks in files_ alone, so a folder's path gives 404.
    return files_.erase(path) > 0 ? ScriptedResponse{204, {}, ""} : ScriptedResponse{404, {}, ""};
  }
  return ScriptedResponse{405, {}, ""};
}

}  // namespace quillora::testing
