/*
 * Imitates the notes and mail-folder endpoints of Microsoft Graph over one in-memory store. A
 * request enters through handle, which logs it, offers it to the test's fault hook, checks the
 * bearer token and routes on the decoded path, passing mail paths to handle_mail. Both sets of
 * routes work on store_, so a sticky note created through one is visible through the other.
 * Changes take their number from the shared version_ counter, which feeds etags and delta tokens
 * alike. Deleted entries stay in the store as markers so that a delta can report them.
 */
#include "support/outlook_graph_peer.h"

#include "core/url.h"

namespace quillora::testing {
namespace {

ScriptedResponse reply(int status, const Json& body = nullptr) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}, {"request-id", "00000000-0000-0000-0000-000000000001"}};
  // A null body is sent as no body at all, not as the text "null".
  if (!body.is_null()) r.body = body.dump();
  return r;
}

std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  // Starts after the leading slash, so "/v1.0/me/notes" gives "v1.0", "me", "notes". Decoding
  // comes after the split, which keeps an encoded slash inside an id within its own segment; a
  // trailing slash adds an empty segment.
  std::size_t i = 1;
  while (i <= path.size()) {
    const std::size_t next = path.find('/', i);
    out.push_back(url::percent_decode(path.substr(i, (next == std::string_view::npos ? path.size() : next) - i)));
    if (next == std::string_view::npos) break;
    i = next + 1;
  }
  return out;
}

// The first match wins, and an absent key looks the same as an empty value.
std::string query_value(std::string_view target, std::string_view key) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  for (const auto& [k, v] : url::form_urldecode(target.substr(q + 1)))
    if (k == key) return v;
  return {};
}

ScriptedResponse dropped() {
  ScriptedResponse r;
  r.drop_connection = true;
  return r;
}

}  // namespace

OutlookGraphPeer::OutlookGraphPeer(const TestCertificates& certs, std::string token, std::chrono::seconds lifetime)
    : token_(std::move(token)), http_([this](const RecordedRequest& r) { return handle(r); }, certs, lifetime) {}

std::string OutlookGraphPeer::graph_base() const { return http_.url("/v1.0"); }

// The caller must hold mutex_. Version 7 gives the change key "ck-7" and the etag W/"7"; the
// modification time is constant, so only those two reveal a change.
void OutlookGraphPeer::touch(Stored& s) {
  s.version = ++version_;
  s.note["changeKey"] = "ck-" + std::to_string(s.version);
  s.note["@odata.etag"] = "W/\"" + std::to_string(s.version) + "\"";
  s.note["lastModifiedDateTime"] = "2024-01-02T03:04:05Z";
}

std::string OutlookGraphPeer::put_note(const std::string& subject, const std::string& html,
                                       std::vector<Json> attachments, std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  const std::string key = id ? *id : "note-" + std::to_string(next_id_++);
  // Passing an existing id replaces that note, and brings it back if it had been deleted.
  Stored& s = store_[key];
  s.deleted = false;
  s.note = Json{{"id", key},
                {"subject", subject},
                {"body", {{"contentType", "html"}, {"content", html}}},
                {"categories", Json::array()},
                {"hasAttachments", !attachments.empty()},
                {"attachments", attachments}};
  touch(s);
  return key;
}

std::string OutlookGraphPeer::put_message(const std::string& subject, const std::string& html,
                                          const std::string& message_class) {
  // put_note takes the mutex itself, so it has to return before the lock below is taken.
  const std::string id = put_note(subject, html);
  std::lock_guard lock(mutex_);
  store_[id].message_class = message_class;
  return id;
}

void OutlookGraphPeer::remove_note(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = store_.find(id);
  if (it == store_.end()) return;
  // The entry is kept with a new version, so a delta from an older token reports the removal. An
  // unknown id is ignored.
  it->second.deleted = true;
  it->second.version = ++version_;
}

std::optional<Json> OutlookGraphPeer::note(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = store_.find(id);
  if (it == store_.end() || it->second.deleted) return std::nullopt;
  return it->second.note;
}

std::vector<Json> OutlookGraphPeer::notes() const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (const auto& [id, s] : store_)
    if (!s.deleted) out.push_back(s.note);
  return out;
}

void OutlookGraphPeer::set_token(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

void OutlookGraphPeer::set_fault(Fault fault) {
  std::lock_guard lock(mutex_);
  fault_ = std::move(fault);
}

std::vector<std::string> OutlookGraphPeer::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void OutlookGraphPeer::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// The caller must hold mutex_, and the returned reference points into store_. Fields missing from
// the request get empty defaults.
OutlookGraphPeer::Stored& OutlookGraphPeer::create(const Json& body, std::string message_class) {
  const std::string id = "note-" + std::to_string(next_id_++);
  Stored& s = store_[id];
  s.note = Json{{"id", id},
                {"subject", body.value("subject", "")},
                {"body", body.value("body", Json::object())},
                {"categories", body.value("categories", Json::array())},
                {"hasAttachments", false},
                {"attachments", Json::array()}};
  s.message_class = std::move(message_class);
  // Makes the stored content differ from what the client sent, for tests of a service that alters
  // notes on creation.
  if (rewrite_created) s.note["body"]["content"] = "<p>rewritten by the service</p>";
  touch(s);
  return s;
}

Json OutlookGraphPeer::message(const Stored& s, bool expand_class) const {
  Json m = s.note;
  // Messages leave attachments out in every case; they have their own route in handle_mail.
  m.erase("attachments");
  if (expand_class)
    m["singleValueExtendedProperties"] = Json::array({Json{{"id", "String 0x001A"}, {"value", s.message_class}}});
  return m;
}

Json OutlookGraphPeer::with_attachments(const Stored& s, bool expand) const {
  Json n = s.note;
  if (!expand) n.erase("attachments");
  return n;
}

ScriptedResponse OutlookGraphPeer::handle(const RecordedRequest& request) {
  Fault fault;
  {
    std::lock_guard lock(mutex_);
    // Logging comes before the hook and the token check, so faulted and refused requests are in
    // the log too.
    log_.push_back(request.method + " " + request.target);
    fault = fault_;
  }
  // The hook runs on a copy with the mutex released, so it may call methods of this peer that lock
  // it. An empty answer lets the request go on normally.
  if (fault)
    if (auto answer = fault(request)) return *answer;
  std::lock_guard lock(mutex_);
  if (request.header("Authorization") != "Bearer " + token_) return reply(401);
  // Without a '?', find returns npos and substr keeps the whole target.
  const std::string path = request.target.substr(0, request.target.find('?'));
  const auto seg = segments(path);
  // The folder can be written as mailFolders/notes or mailFolders('notes'). The first form takes
  // one segment more, hence the offsets 5 and 4 for what follows "messages".
  if (seg.size() >= 5 && seg[0] == "v1.0" && seg[1] == "me" && seg[2] == "mailFolders" && seg[3] == "notes" &&
      seg[4] == "messages")
    return handle_mail(request, std::vector<std::string>(seg.begin() + 5, seg.end()));
  if (seg.size() >= 4 && seg[0] == "v1.0" && seg[1] == "me" && seg[2] == "mailFolders('notes')" && seg[3] == "messages")
    return handle_mail(request, std::vector<std::string>(seg.begin() + 4, seg.end()));
  if (seg.size() < 3 || seg[0] != "v1.0" || seg[1] != "me" || seg[2] != "notes") return reply(404);
  const auto if_match_ok = [&](const Stored& s) { return request.header("If-Match") == s.note["@odata.etag"].get<std::string>(); };

  // This has to come before the lookup by id, which would take "delta" for a note's id.
  if (seg.size() == 4 && seg[3] == "delta" && request.method == "GET") {
    const std::string token = query_value(request.target, "$deltatoken");
    const std::string skip = query_value(request.target, "$skiptoken");
    // A delta token is the version the client has already seen; no token means 0, a full listing.
    std::uint64_t since = token.empty() ? 0 : std::stoull(token);
    // With expire_before at 10, token 9 gets 410 and token 10 is accepted. A request without a
    // token is not affected.
    if (!token.empty() && since < expire_before) return reply(410);
    std::vector<Json> changes;
    for (const auto& [id, s] : store_) {
      if (s.version <= since || s.message_class != "IPM.StickyNote") continue;
      if (s.deleted) {
        // A full listing skips deleted notes, since the client has nothing to remove.
        if (since > 0) changes.push_back(Json{{"id", id}, {"@removed", {{"reason", "deleted"}}}});
        continue;
      }
      changes.push_back(with_attachments(s, false));
    }
    const std::size_t start = skip.empty() ? 0 : std::stoull(skip);
    Json page{{"value", Json::array()}};
    // With a page size of 2 and 5 changes, the pages start at 0, 2 and 4. The next link repeats
    // the original token so that the list is built from the same version, and only the last page
    // has a delta link, which carries the current version_.
    for (std::size_t i = start; i < changes.size() && i < start + page_size; ++i) page["value"].push_back(changes[i]);
    if (start + page_size < changes.size()) {
      page["@odata.nextLink"] = graph_base() + "/me/notes/delta?$deltatoken=" + std::to_string(since) +
                                "&$skiptoken=" + std::to_string(start + page_size);
    } else {
      page["@odata.deltaLink"] = graph_base() + "/me/notes/delta?$deltatoken=" + std::to_string(version_);
    }
    return reply(200, page);
  }
  if (seg.size() == 3) {
    if (request.method == "GET") {
      Json page{{"value", Json::array()}};
      for (const auto& [id, s] : store_)
        if (!s.deleted && s.message_class == "IPM.StickyNote") page["value"].push_back(Json{{"id", id}});
      return reply(200, page);
    }
    if (request.method == "POST") {
      Stored& s = create(json::parse_strict(request.body), "IPM.StickyNote");
      // The note is already stored when the connection drops, so the client misses the id of a
      // note that does exist.
      return drop_create_reply ? dropped() : reply(201, with_attachments(s, false));
    }
    return reply(405);
  }
  // Shorter paths have returned by now, so seg[3] exists and is read as an id.
  auto it = store_.find(seg[3]);
  if (it == store_.end() || it->second.deleted) return reply(404);
  Stored& s = it->second;
  if (seg.size() == 4) {
    if (request.method == "GET") return reply(200, with_attachments(s, query_value(request.target, "$expand") == "attachments"));
    // Reads need no etag. Any other method on a single note does, so a stale etag gets 412 even
    // where the method would get 405.
    if (!if_match_ok(s)) return reply(412, Json{{"error", {{"code", "PreconditionFailed"}, {"message", "etag"}}}});
    if (request.method == "PATCH") {
      Json body = json::parse_strict(request.body);
      // Only the fields sent are changed, and a sent body replaces the old one whole.
      if (body.contains("subject")) s.note["subject"] = body["subject"];
      if (body.contains("body")) s.note["body"] = body["body"];
      touch(s);
      return reply(200, with_attachments(s, false));
    }
    if (request.method == "DELETE") {
      s.deleted = true;
      s.version = ++version_;
      return reply(204);
    }
    return reply(405);
  }
  // This route asks for no If-Match, unlike its mail counterpart, yet it still changes the note's
  // etag.
  if (seg.size() == 5 && seg[4] == "attachments" && request.method == "POST") {
    Json a = json::parse_strict(request.body);
    // Ids follow the count: with two attachments present, the new one is "att-3".
    a["id"] = "att-" + std::to_string(s.note["attachments"].size() + 1);
    s.note["attachments"].push_back(a);
    s.note["hasAttachments"] = true;
    touch(s);
    return reply(201, a);
  }
  if (seg.size() == 6 && seg[4] == "attachments" && request.method == "GET") {
    for (const Json& a : s.note["attachments"])
      if (a.value("id", "") == seg[5]) return reply(200, a);
    return reply(404);
  }
  return reply(404);
}

// Runs with mutex_ already held by handle and must not lock it again. rest holds the segments
// after "messages": none for the folder, then the message id, "attachments" and the attachment id.
ScriptedResponse OutlookGraphPeer::handle_mail(const RecordedRequest& request, const std::vector<std::string>& rest) {
  const auto if_match_ok = [&](const Stored& s) { return request.header("If-Match") == s.note["@odata.etag"].get<std::string>(); };
  const bool expand = !query_value(request.target, "$expand").empty();
  if (rest.empty()) {
    if (request.method == "GET") {
      const std::string top_text = query_value(request.target, "$top");
      const std::string skip_text = query_value(request.target, "$skip");
      // The default of 10 and a larger $top are both capped by page_size, so a page can be shorter
      // than the client asked for.
      const std::size_t top = std::min<std::size_t>(top_text.empty() ? 10 : std::stoull(top_text), page_size);
      const std::size_t skip = skip_text.empty() ? 0 : std::stoull(skip_text);
      std::vector<const Stored*> live;
      // Messages of any class are listed here, unlike the notes routes, and $skip counts only
      // those not deleted.
      for (const auto& [id, s] : store_)
        if (!s.deleted) live.push_back(&s);
      Json page{{"value", Json::array()}};
      for (std::size_t i = skip; i < live.size() && i < skip + top; ++i) {
        Json m = message(*live[i], expand);
        // A listed entry has just its id, plus the message class when the request has an $expand.
        Json listed{{"id", m["id"]}};
        if (expand) listed["singleValueExtendedProperties"] = m["singleValueExtendedProperties"];
        page["value"].push_back(listed);
      }
      // With 25 messages and a top of 10, the pages start at 0, 10 and 20, and the last has no
      // link because 30 is past the end. $expand is repeated in the link, or later pages would
      // lose the class.
      if (skip + top < live.size()) {
        url::QueryPairs q{{"$select", "id"}, {"$top", std::to_string(top)}, {"$skip", std::to_string(skip + top)}};
        if (expand) q.emplace_back("$expand", query_value(request.target, "$expand"));
        page["@odata.nextLink"] = graph_base() + "/me/mailFolders('notes')/messages?" + url::form_urlencode(q);
      }
      return reply(200, page);
    }
    if (request.method == "POST") {
      const Json body = json::parse_strict(request.body);
      // Without the class property the message gets an empty class, so the notes listing and delta
      // leave it out.
      std::string message_class;
      for (const Json& p : body.value("singleValueExtendedProperties", Json::array()))
        if (p.value("id", "") == "String 0x001A") message_class = p.value("value", "");
      Stored& s = create(body, message_class);
      return drop_create_reply ? dropped() : reply(201, message(s, false));
    }
    return reply(405);
  }
  auto it = store_.find(rest[0]);
  if (it == store_.end() || it->second.deleted) return reply(404);
  Stored& s = it->second;
  const auto refused = [] { return reply(412, Json{{"error", {{"code", "ErrorIrresolvableConflict"}, {"message", "etag"}}}}); };
  if (rest.size() == 1) {
    if (request.method == "GET") return reply(200, message(s, expand));
    if (!if_match_ok(s)) return refused();
    if (request.method == "PATCH") {
      Json body = json::parse_strict(request.body);
      if (body.contains("subject")) s.note["subject"] = body["subject"];
      if (body.contains("body")) s.note["body"] = body["body"];
      touch(s);
      return reply(200, message(s, false));
    }
    if (request.method == "DELETE") {
      s.deleted = true;
      s.version = ++version_;
      return reply(204);
    }
    return reply(405);
  }
  // The folder and single-message paths have returned above, so rest has at least two segments.
  if (rest[1] != "attachments") return reply(404);
  const Json& all = s.note["attachments"];
  if (rest.size() == 2 && request.method == "GET") {
    const std::string skip_text = query_value(request.target, "$skip");
    const std::size_t skip = skip_text.empty() ? 0 : std::stoull(skip_text);
    Json page{{"value", Json::array()}};
    for (std::size_t i = skip; i < all.size() && i < skip + attachment_page_size; ++i) page["value"].push_back(all[i]);
    // With a page size of 2 and 3 attachments, the first page links to skip 2 and the second has
    // no link. The id is encoded for the path because segments decodes it again.
    if (skip + attachment_page_size < all.size())
      page["@odata.nextLink"] = graph_base() + "/me/mailFolders/notes/messages/" + url::form_urlencode_value(rest[0]) +
                                "/attachments?%24skip=" + std::to_string(skip + attachment_page_size);
    return reply(200, page);
  }
  if (rest.size() == 2 && request.method == "POST") {
    if (!if_match_ok(s)) return refused();
    Json a = json::parse_strict(request.body);
    // all refers to the array being extended, so the id is taken from its size before the push.
    a["id"] = "att-" + std::to_string(all.size() + 1);
    s.note["attachments"].push_back(a);
    s.note["hasAttachments"] = true;
    touch(s);
    return reply(201, a);
  }
  if (rest.size() == 3 && request.method == "GET") {
    // An unknown attachment id falls through to the 404 at the end.
    for (const Json& a : all)
      if (a.value("id", "") == rest[2]) return reply(200, a);
  }
  return reply(404);
}

}  // namespace quillora::testing
