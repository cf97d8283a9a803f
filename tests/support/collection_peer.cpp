/*
 * Answers HTTPS requests as an in-memory inbox service. Pairing issues a bearer token, and the
 * other routes under /v1/ need one that is still in the token set. Tests fill items and
 * attachments through the add methods while answer() reads and changes the same state, with one
 * mutex guarding both sides. An item's position in the list serves as the paging cursor, and
 * acknowledging an item removes it.
 */
#include "support/collection_peer.h"

#include <fmt/format.h>

#include <charconv>
#include <fstream>

#include "core/url.h"

namespace quillora::testing {
namespace {

ScriptedResponse json_answer(int status, const Json& body) {
  return ScriptedResponse{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

ScriptedResponse empty_answer(int status) { return ScriptedResponse{.status = status}; }

// Returns the first value of key that is entirely a decimal integer in range: "12" gives 12, while
// "12x", an empty value or one too large is passed over in favour of a later pair with the same
// key, then of the fallback.
std::int64_t query_int(const url::QueryPairs& pairs, std::string_view key, std::int64_t fallback) {
  for (const auto& [k, v] : pairs) {
    if (k != key) continue;
    std::int64_t out = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec == std::errc() && end == v.data() + v.size()) return out;
  }
  return fallback;
}

}  // namespace

CollectionPeer::CollectionPeer()
    : certs_(make_test_certificates()),
      ca_path_((dir_ / "ca.pem").string()),
      peer_([this](const RecordedRequest& r) { return answer(r); }, certs_) {
  // settings() hands out this path, so the client can verify the peer's certificate against the CA
  // written here.
  std::ofstream(ca_path_) << certs_.ca_pem;
}

std::string CollectionPeer::base_url(std::string_view prefix) const {
  return fmt::format("https://127.0.0.1:{}{}", peer_.port(), prefix);
}

wechat::collection::InboxSettings CollectionPeer::settings(std::chrono::milliseconds request_timeout) const {
  wechat::collection::InboxSettings s;
  s.ca_file = ca_path_;
  s.request_timeout = request_timeout;
  return s;
}

void CollectionPeer::add_item(Json item) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(item));
}

std::size_t CollectionPeer::item_count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void CollectionPeer::add_attachment(const std::string& item_id, const std::string& attachment_id,
                                    Attachment attachment) {
  std::lock_guard lock(mutex_);
  attachments_[item_id + "/" + attachment_id] = std::move(attachment);
}

void CollectionPeer::revoke_all_tokens() {
  std::lock_guard lock(mutex_);
  tokens_.clear();
}

std::string CollectionPeer::last_token() const {
  std::lock_guard lock(mutex_);
  return last_token_;
}

std::string CollectionPeer::last_device_name() const {
  std::lock_guard lock(mutex_);
  return last_device_name_;
}

ScriptedResponse CollectionPeer::answer(const RecordedRequest& request) {
  std::string target = request.target;
  std::string query;
  if (const auto q = target.find('?'); q != std::string::npos) {
    query = target.substr(q + 1);
    target.resize(q);
  }
  // Drops the prefix that base_url() may have added: /wx/v1/status becomes /v1/status, so the
  // routes below work under any prefix.
  const auto v1 = target.find("/v1/");
  if (v1 == std::string::npos) return empty_answer(404);
  const std::string path = target.substr(v1);
  const std::string& method = request.method;

  std::lock_guard lock(mutex_);
  if (method == "POST" && path == "/v1/pairings") {
    try {
      const Json body = Json::parse(request.body);
      last_device_name_ = body.at("deviceName").get<std::string>();
    } catch (const std::exception&) {
      return json_answer(400, {{"error", "deviceName missing"}});
    }
    ++issued_;
    // The counter keeps tokens of one peer distinct and the port adds a mark of the peer: with
    // issued_ at 2 on port 4000 the result is token-2-4000. Earlier tokens stay valid.
    last_token_ = fmt::format("token-{}-{}", issued_, peer_.port());
    tokens_.insert(last_token_);
    return json_answer(200, {{"deviceId", fmt::format("device-{}", issued_)},
                             {"accessToken", last_token_},
                             {"code", pairing_code},
                             {"expiresAt", expires_at}});
  }

  // Pairing comes before this check because a new client has no token yet. From here on, a request
  // without a valid token gets 401 even for an unknown path; 7 is the length of "Bearer ".
  const auto auth = request.header("Authorization");
  if (!auth || auth->rfind("Bearer ", 0) != 0 || !tokens_.contains(auth->substr(7))) return empty_answer(401);
  const std::string token = auth->substr(7);

  if (method == "POST" && path == "/v1/device/pairings")
    return json_answer(200, {{"code", "D-" + pairing_code}, {"expiresAt", expires_at}});
  if (method == "GET" && path == "/v1/status") {
    Json status{{"configured", true},
                {"bound", true},
                {"officialAccountBound", true},
                {"deviceName", last_device_name_},
                {"pendingCount", static_cast<std::int64_t>(items_.size())}};
    // Applied last, so status_extra can replace the default fields as well as add new ones.
    for (const auto& [k, v] : status_extra.items()) status[k] = v;
    return json_answer(200, status);
  }
  if (method == "GET" && path == "/v1/inbox") {
    const auto pairs = url::form_urldecode(query);
    // With 45 items and a limit of 20, cursor 0 yields nextCursor 20, cursor 20 yields 40, and
    // cursor 40 returns the last five items without nextCursor, which marks the end.
    const std::int64_t cursor = std::max<std::int64_t>(0, query_int(pairs, "cursor", 0));
    const std::int64_t limit = std::max<std::int64_t>(1, query_int(pairs, "limit", 20));
    Json page{{"items", Json::array()}};
    for (std::int64_t i = cursor; i < static_cast<std::int64_t>(items_.size()) && i < cursor + limit; ++i)
      page["items"].push_back(items_[static_cast<std::size_t>(i)]);
    if (cursor + limit < static_cast<std::int64_t>(items_.size())) page["nextCursor"] = cursor + limit;
    return json_answer(200, page);
  }
  if (method == "DELETE" && path == "/v1/binding") {
    // Drops just the caller's token; other paired devices keep theirs, and the items stay.
    tokens_.erase(token);
    return empty_answer(204);
  }
  constexpr std::string_view kInbox = "/v1/inbox/";
  if (path.rfind(kInbox, 0) == 0) {
    const std::string rest = path.substr(kInbox.size());
    // The size test excludes an empty id: a rest of "/ack" has exactly 4 characters and ends in
    // the final 404.
    if (method == "POST" && rest.size() > 4 && rest.ends_with("/ack")) {
      const std::string id = url::percent_decode(rest.substr(0, rest.size() - 4));
      for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->value("id", "") == id) {
          items_.erase(it);
          return empty_answer(204);
        }
      }
      return json_answer(404, {{"error", "条目不存在"}});
    }
    if (method == "GET") {
      const auto slash = rest.find("/attachments/");
      if (slash != std::string::npos) {
        // Rebuilds the key add_attachment() stores: "i1/attachments/a2" becomes "i1/a2", 13 being
        // the length of "/attachments/".
        const auto found = attachments_.find(rest.substr(0, slash) + "/" + rest.substr(slash + 13));
        if (found == attachments_.end()) return json_answer(404, {{"error", "附件不存在"}});
        ScriptedResponse r{.status = 200, .body = found->second.body};
        if (found->second.content_type) r.headers.emplace_back("Content-Type", *found->second.content_type);
        return r;
      }
    }
  }
  return empty_answer(404);
}

}  // namespace quillora::testing
