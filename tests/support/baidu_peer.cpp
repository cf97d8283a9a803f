/*
 * Imitates a Baidu netdisk with five loopback TLS servers that share one in-memory tree. An upload
 * is precreate, then blocks stored under their MD5 by the upload server, then create, which joins
 * them into a file. A download starts with filemetas, whose link leads to the download server and,
 * if redirects are on, further to the content server. The handlers call fault_for() first, which
 * logs the request and lets a test answer it, and only then lock mutex_ for the rest.
 */
#include "support/baidu_peer.h"

#include <fmt/core.h>

#include <fstream>

#include "core/hash.h"
#include "core/json.h"
#include "core/url.h"

namespace quillora::testing {
namespace {

std::map<std::string, std::string> query_of(const RecordedRequest& r) {
  std::map<std::string, std::string> out;
  const std::size_t q = r.target.find('?');
  if (q == std::string::npos) return out;
  // When a key is repeated, emplace keeps the first value.
  for (auto& [k, v] : url::form_urldecode(std::string_view(r.target).substr(q + 1))) out.emplace(k, v);
  return out;
}

std::map<std::string, std::string> form_of(const RecordedRequest& r) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : url::form_urldecode(r.body)) out.emplace(k, v);
  return out;
}

// Without a '?' find gives npos, and substr then returns the whole target.
std::string path_of(const RecordedRequest& r) { return r.target.substr(0, r.target.find('?')); }

ScriptedResponse json_reply(const Json& body, int status = 200) {
  return ScriptedResponse{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

// These errors travel in the body with HTTP status 200, so a client has to read errno and cannot
// go by the status.
ScriptedResponse errno_reply(int n) { return json_reply(Json{{"errno", n}, {"request_id", 1}}); }

// "/a/b" gives "/a" and "/a" gives "/". The root is its own parent, so code that walks up has to
// stop at "/" and code that looks for children has to leave it out.
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// One MD5 per block of kBlockSize, the last block being as short as it falls: two blocks and one
// byte give three digests, and empty data gives "[]". The dumped text matters, because precreate
// compares it as a string.
std::string digests_of(std::string_view data) {
  Json list = Json::array();
  for (std::size_t i = 0; i < data.size(); i += sync::baidu::kBlockSize) {
    list.push_back(hash::md5_hex(data.substr(i, sync::baidu::kBlockSize)));
  }
  return list.dump();
}

}  // namespace

BaiduPeer::BaiduPeer(std::string token)
    : certs_(make_test_certificates()),
      ca_path_((dir_ / "ca.pem").string()),
      content_([this](const RecordedRequest& r) { return download_request(r, true); }, certs_),
      download_([this](const RecordedRequest& r) { return download_request(r, false); }, certs_),
      upload_([this](const RecordedRequest& r) { return upload_request(r); }, certs_),
      oauth_([this](const RecordedRequest& r) { return oauth_request(r); }, certs_),
      api_([this](const RecordedRequest& r) { return api_request(r); }, certs_) {
  std::ofstream(ca_path_) << certs_.ca_pem;
  tokens_.insert(std::move(token));
  // The root is put in by hand because ensure_parents() stops before it; without it, listing "/"
  // would report a missing folder.
  tree_["/"] = Node{.dir = true};
}

// Points the hosts at this peer and divides the waiting times by scale, so retry and pacing tests
// finish quickly. The scale must not be zero.
sync::baidu::BaiduSettings BaiduPeer::settings(int scale) const {
  sync::baidu::BaiduSettings s;
  const auto host = [](const HttpPeer& p) { return fmt::format("127.0.0.1:{}", p.port()); };
  s.file_api_host = host(api_);
  s.upload_host = host(upload_);
  s.oauth_host = host(oauth_);
  // Both names are needed: locateupload answers with localhost, while the download links use
  // 127.0.0.1.
  s.token_domains = {"127.0.0.1", "localhost"};
  s.ca_file = ca_path_;
  s.backoff_unit /= scale;
  s.pacing_unit /= scale;
  s.attempt_pause /= scale;
  // The silence limit stays long enough for a TLS handshake on a loaded machine.
  s.download_silence = std::max(s.download_silence / scale, std::chrono::milliseconds(3000));
  s.download_watchdog /= scale;
  // The division drops fractions and could reach zero. With a scale of 100, an interval of 500 ms
  // would become 5 ms and is raised to 10.
  s.watch_interval = std::max(s.watch_interval / scale, std::chrono::milliseconds(10));
  return s;
}

// The caller holds mutex_. For "/a/b/c.txt" this marks "/a/b" and then "/a" as folders and stops
// at the root; the path itself is left to the caller.
void BaiduPeer::ensure_parents(const std::string& path) {
  for (std::string p = parent_of(path); p != "/"; p = parent_of(p)) {
    auto& node = tree_[p];
    node.dir = true;
  }
}

void BaiduPeer::add_folder(const std::string& path) {
  std::lock_guard guard(mutex_);
  ensure_parents(path);
  // Adding a path again replaces its node and gives it a new fs_id.
  tree_[path] = Node{.dir = true, .fs_id = next_id_++};
}

void BaiduPeer::add_file(const std::string& path, std::string content) {
  std::lock_guard guard(mutex_);
  ensure_parents(path);
  // Worked out before the content is moved into the node. The stored digests are what lets
  // precreate recognise the same content later.
  std::string digests = digests_of(content);
  tree_[path] = Node{.dir = false, .fs_id = next_id_++, .content = std::move(content), .block_list = digests};
}

// A folder gives nullopt just as a missing path does; has_folder() tells them apart.
std::optional<std::string> BaiduPeer::file(const std::string& path) const {
  std::lock_guard guard(mutex_);
  const auto it = tree_.find(path);
  if (it == tree_.end() || it->second.dir) return std::nullopt;
  return it->second.content;
}

std::optional<std::int64_t> BaiduPeer::fs_id(const std::string& path) const {
  std::lock_guard guard(mutex_);
  const auto it = tree_.find(path);
  if (it == tree_.end()) return std::nullopt;
  return it->second.fs_id;
}

bool BaiduPeer::has_folder(const std::string& path) const {
  std::lock_guard guard(mutex_);
  const auto it = tree_.find(path);
  return it != tree_.end() && it->second.dir;
}

// Removes this one entry; entries below a folder stay in the tree.
void BaiduPeer::remove(const std::string& path) {
  std::lock_guard guard(mutex_);
  tree_.erase(path);
}

void BaiduPeer::set_fault(Fault fault) {
  std::lock_guard guard(mutex_);
  fault_ = std::move(fault);
}

std::vector<std::string> BaiduPeer::log() const {
  std::lock_guard guard(mutex_);
  return log_;
}

// Counts by the names the handlers log: the API method, or "upload", "get", "content" and "token"
// for the other servers. A filemanager call is logged as "delete".
std::size_t BaiduPeer::count(const std::string& method) const {
  std::lock_guard guard(mutex_);
  return static_cast<std::size_t>(std::count(log_.begin(), log_.end(), method));
}

void BaiduPeer::accept_token(const std::string& token) {
  std::lock_guard guard(mutex_);
  tokens_.insert(token);
}

void BaiduPeer::revoke_token(const std::string& token) {
  std::lock_guard guard(mutex_);
  tokens_.erase(token);
}

std::string BaiduPeer::last_issued() const {
  std::lock_guard guard(mutex_);
  return last_issued_;
}

// Reads tokens_ without locking, so the caller must hold mutex_.
bool BaiduPeer::token_ok(const std::map<std::string, std::string>& q) const {
  const auto it = q.find("access_token");
  return it != q.end() && tokens_.contains(it->second);
}

// Logs first, so requests answered by a fault or refused for their token are counted too. The hook
// runs without the lock and may therefore call count() or file() on this peer. For the same reason
// a handler must call this before it locks mutex_, which cannot be locked twice by one thread.
std::optional<ScriptedResponse> BaiduPeer::fault_for(const std::string& method, const RecordedRequest& r) {
  Fault fault;
  {
    std::lock_guard guard(mutex_);
    log_.push_back(method);
    fault = fault_;
  }
  if (!fault) return std::nullopt;
  return fault(method, r);
}

ScriptedResponse BaiduPeer::api_request(const RecordedRequest& r) {
  const auto q = query_of(r);
  const std::string path = path_of(r);
  std::string method = q.contains("method") ? q.at("method") : "";
  // Both spellings become one name, so the log, the fault hook and the branch further down agree.
  // Any filemanager request is treated as a deletion.
  if (method == "filemanager" || (method == "delete")) method = "delete";
  if (auto f = fault_for(method, r)) return *f;
  std::lock_guard guard(mutex_);
  if (!token_ok(q)) return errno_reply(110);
  if (path == "/rest/2.0/xpan/file" && method == "list") {
    const std::string dir = q.count("dir") ? q.at("dir") : "";
    // One trailing slash is dropped so that "/a/" finds "/a". The length check keeps "/" itself
    // from becoming empty.
    std::string key = dir.size() > 1 && dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir;
    const auto it = tree_.find(key);
    if (it == tree_.end() || !it->second.dir) return errno_reply(-9);
    const std::uint64_t start = std::stoull(q.at("start"));
    const std::uint64_t limit = std::stoull(q.at("limit"));
    Json list = Json::array();
    std::uint64_t index = 0;
    for (const auto& [p, node] : tree_) {
      // Only direct children are listed. The root needs its own test, because it would otherwise
      // appear as its own child.
      if (p == key || p == "/" || parent_of(p) != key) continue;
      // The index counts children and not tree entries. With start 2 and limit 2, the first two
      // children are skipped, the third and fourth are returned, and the fifth ends the loop.
      if (index++ < start) continue;
      if (list.size() >= limit) break;
      Json item = {{"path", p},          {"server_filename", name_of(p)},
                   {"size", node.content.size()}, {"isdir", node.dir ? 1 : 0},
                   {"server_mtime", 1700000000}, {"fs_id", node.fs_id}};
      if (!node.dir) item["md5"] = hash::md5_hex(node.content);
      list.push_back(std::move(item));
    }
    return json_reply(Json{{"errno", 0}, {"list", list}});
  }
  if (path == "/rest/2.0/xpan/file" && method == "create") {
    const auto form = form_of(r);
    const std::string target = form.count("path") ? form.at("path") : "";
    if (form.count("isdir") && form.at("isdir") == "1") {
      // A folder cannot replace anything: an existing file or folder at the path gives -8.
      if (tree_.contains(target)) return json_reply(Json{{"errno", -8}});
      ensure_parents(target);
      tree_[target] = Node{.dir = true, .fs_id = next_id_++};
      return json_reply(Json{{"errno", 0}, {"path", target}, {"fs_id", tree_[target].fs_id}, {"isdir", 1}});
    }
    std::string content;
    // The file is put together in the order of block_list, whatever order the blocks arrived in. A
    // digest that was not uploaded gives errno 2 and leaves the tree unchanged.
    const Json digests = Json::parse(form.at("block_list"));
    for (const Json& d : digests) {
      const auto block = blocks_.find(d.get<std::string>());
      if (block == blocks_.end()) return json_reply(Json{{"errno", 2}});
      content += block->second;
    }
    // Compared as decimal text, so the size has to be sent as plain digits with no leading zeros.
    if (std::to_string(content.size()) != form.at("size")) return json_reply(Json{{"errno", 2}});
    // An existing path is replaced only with rtype 3; any other value gives -8.
    if (tree_.contains(target) && form.at("rtype") != "3") return json_reply(Json{{"errno", -8}});
    ensure_parents(target);
    // Overwriting also assigns a new fs_id, so download links made for the old content answer 404
    // from then on.
    const std::int64_t id = next_id_++;
    tree_[target] = Node{.dir = false, .fs_id = id, .content = std::move(content), .block_list = digests.dump()};
    return json_reply(Json{{"errno", 0}, {"fs_id", id}, {"path", target}, {"ctime", 1}, {"mtime", 1}});
  }
  if (path == "/rest/2.0/xpan/file" && method == "precreate") {
    const auto form = form_of(r);
    const auto it = tree_.find(form.at("path"));
    // Content the path already holds needs no upload: return_type 2 comes without an uploadid. The
    // lists are compared as text, so a client has to send compact JSON, as dump() writes it.
    if (it != tree_.end() && !it->second.dir && it->second.block_list == form.at("block_list")) {
      return json_reply(Json{{"errno", 0}, {"return_type", 2}});
    }
    const std::size_t n = Json::parse(form.at("block_list")).size();
    // Asks for each block, even ones already stored: three digests give [0,1,2].
    Json wanted = Json::array();
    for (std::size_t i = 0; i < n; ++i) wanted.push_back(i);
    return json_reply(Json{{"errno", 0}, {"uploadid", fmt::format("P1-{}", next_id_++)}, {"return_type", 1},
                           {"block_list", wanted}});
  }
  if (path == "/rest/2.0/pcs/file" && method == "locateupload") {
    // The host is sent without a scheme and with two slashes at the end, so a client has to tidy
    // it before building an address.
    return json_reply(Json{{"errno", 0}, {"host", fmt::format("localhost:{}//", upload_.port())}});
  }
  if (path == "/rest/2.0/xpan/multimedia" && method == "filemetas") {
    const Json ids = Json::parse(q.at("fsids"));
    // Only the first id of fsids is looked up; others in the list are ignored.
    const std::int64_t wanted = ids.at(0).get<std::int64_t>();
    for (const auto& [p, node] : tree_) {
      if (node.fs_id != wanted || node.dir) continue;
      const HttpPeer& host = dlink_redirects ? download_ : download_;
      // The link carries no access token, and download_request() refuses a request without one, so
      // the client has to add it.
      const std::string link =
          fmt::format("{}://127.0.0.1:{}/file/{}?sign=s1", dlink_scheme, host.port(), node.fs_id);
      return json_reply(Json{{"errno", 0},
                             {"list", Json::array({Json{{"fs_id", node.fs_id}, {"filename", name_of(p)},
                                                        {"size", node.content.size()}, {"isdir", 0},
                                                        {"dlink", link}}})}});
    }
    return errno_reply(31066);
  }
  if (path == "/rest/2.0/xpan/nas" && method == "uinfo") {
    return json_reply(Json{{"errno", 0}, {"uk", 424242}, {"baidu_name", "peer"}});
  }
  if (path == "/rest/2.0/xpan/file" && method == "delete") {
    const auto form = form_of(r);
    const Json list = Json::parse(form.at("filelist"));
    Json info = Json::array();
    // Paths are handled one by one and the overall errno stays 0. A path that was not there shows
    // up only as -9 in its own info entry.
    for (const Json& p : list) {
      const bool found = tree_.erase(p.get<std::string>()) > 0;
      info.push_back(Json{{"errno", found ? 0 : -9}, {"path", p}});
    }
    return json_reply(Json{{"errno", 0}, {"info", info}});
  }
  return json_reply(Json{{"error_code", 31326}, {"error_msg", "unknown method"}}, 400);
}

ScriptedResponse BaiduPeer::upload_request(const RecordedRequest& r) {
  const auto q = query_of(r);
  if (auto f = fault_for("upload", r)) return *f;
  std::lock_guard guard(mutex_);
  if (!token_ok(q)) return json_reply(Json{{"error_code", 31045}}, 200);
  // One part: its bytes lie between the blank line of its head and the
  // closing boundary.
  const auto head_end = r.body.find("\r\n\r\n");
  const auto ctype = r.header("Content-Type").value_or("");
  if (ctype.find("boundary=") == std::string::npos) return json_reply(Json{{"error_code", 31299}}, 400);
  // Skips the nine characters of "boundary=" and takes the rest, so the boundary has to come last
  // in the header and without quotes.
  const std::string boundary = ctype.substr(ctype.find("boundary=") + 9);
  const auto tail = r.body.rfind("\r\n--" + boundary + "--");
  // The content starts four characters after head_end. An empty part has its tail exactly there
  // and passes with length 0; a tail before that would make the length below wrap around.
  if (head_end == std::string::npos || tail == std::string::npos || tail < head_end + 4) {
    return json_reply(Json{{"error_code", 31299}}, 400);
  }
  std::string bytes = r.body.substr(head_end + 4, tail - head_end - 4);
  std::string md5 = hash::md5_hex(bytes);
  // Stored by digest alone, so a block sent twice takes one entry, and the upload id or part
  // number of the request plays no part. The digest is taken before the bytes are moved.
  blocks_[md5] = std::move(bytes);
  return json_reply(Json{{"md5", md5}, {"request_id", 7}});
}

// Serves both download servers; the flag is true for the content server, which never redirects.
ScriptedResponse BaiduPeer::download_request(const RecordedRequest& r, bool content) {
  const auto q = query_of(r);
  if (auto f = fault_for(content ? "content" : "get", r)) return *f;
  std::lock_guard guard(mutex_);
  if (!token_ok(q)) return ScriptedResponse{.status = 403, .body = "forbidden"};
  const std::string path = path_of(r);
  // The id is the last path segment, so "/file/12" asks for fs_id 12.
  const std::int64_t id = std::stoll(path.substr(path.rfind('/') + 1));
  for (const auto& [p, node] : tree_) {
    if (node.fs_id != id || node.dir) continue;
    if (dlink_redirects && !content) {
      // The whole target is kept in the redirect, so the access token goes along and the content
      // server can check it again.
      return ScriptedResponse{.status = 302,
                              .headers = {{"Location", content_.url(r.target)}}};
    }
    const auto range = r.header("Range");
    if (range && range->starts_with("bytes=")) {
      // Parsing stops at the dash, so an end position is ignored and the answer runs to the end of
      // the file. For ten bytes, "bytes=4-" gives "bytes 4-9/10" and six bytes; a start of 10
      // gives 416.
      const std::size_t from = std::stoull(range->substr(6));
      if (from >= node.content.size()) return ScriptedResponse{.status = 416};
      return ScriptedResponse{
          .status = 206,
          .headers = {{"Content-Range", fmt::format("bytes {}-{}/{}", from, node.content.size() - 1, node.content.size())}},
          .body = node.content.substr(from)};
    }
    return ScriptedResponse{.status = 200, .body = node.content};
  }
  return ScriptedResponse{.status = 404, .body = "gone"};
}

// Renews tokens on the strength of the client credentials and the refresh token, so token_ok() is
// not asked.
ScriptedResponse BaiduPeer::oauth_request(const RecordedRequest& r) {
  const auto q = query_of(r);
  if (auto f = fault_for("token", r)) return *f;
  std::lock_guard guard(mutex_);
  if (path_of(r) != "/oauth/2.0/token" || q.count("grant_type") == 0 || q.at("grant_type") != "refresh_token") {
    return json_reply(Json{{"error", "unsupported_grant_type"}}, 400);
  }
  if (q.count("client_id") == 0 || q.at("client_id") != client_id || q.count("client_secret") == 0 ||
      q.at("client_secret") != client_secret) {
    return json_reply(Json{{"error", "invalid_client"}}, 401);
  }
  if (q.count("refresh_token") == 0 || q.at("refresh_token") != refresh_token) {
    return json_reply(Json{{"error", "expired_token"}, {"error_description", "refresh token invalid"}}, 400);
  }
  ++issued_;
  last_issued_ = fmt::format("token-r{}", issued_);
  tokens_.insert(last_issued_);
  // The refresh token changes with each renewal, so the one just used is refused the next time.
  // The first renewal gives token-r1 and refresh-r1. Earlier access tokens stay valid until
  // revoke_token().
  refresh_token = fmt::format("refresh-r{}", issued_);
  return json_reply(Json{{"access_token", last_issued_}, {"refresh_token", refresh_token}, {"expires_in", lifetime},
                         {"scope", "basic netdisk"}});
}

}  // namespace quillora::testing
