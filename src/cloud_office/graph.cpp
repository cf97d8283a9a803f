/*
 * Sends the Outlook notes requests to Graph and turns the replies into notes, listings or typed
 * errors. The note and listing readers call graph_send, which calls graph_request, which runs the
 * attempt loop between the session's two step hooks; each attempt takes its token from
 * ensure_fresh_token. The error kind set in the attempt loop steers the layers above: an expired
 * sign-in leads to one renewal, a missing delta endpoint to the full listing. Links found in
 * replies pass check_next_link before they are requested. Copies of a session share one credential
 * cell, so a renewal through one serves them all.
 */
#include "cloud_office/graph.h"

#include <condition_variable>
#include <ctime>
#include <limits>
#include <set>

namespace quillora::cloud_office {
namespace {

using Kind = OutlookSyncError::Kind;

// Accepts tab and 0x21 to 0x7e. A space fails, and an empty text passes, so callers that need
// content test for that themselves. The unsigned char keeps bytes from 0x80 up from comparing as
// negative numbers.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c > 0x20 && c < 0x7f))) return false;
  return true;
}

// Waits `d`, ending early when the stop token is requested; false then.
bool stoppable_wait(std::chrono::milliseconds d, const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, d, [] { return false; });
}

OutlookSyncError cancelled() { return OutlookSyncError::message("request cancelled"); }

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string unavailable(int status) { return "Microsoft 暂时不可用（HTTP " + std::to_string(status) + "），稍后重试"; }

// Asked only while no status has arrived. These kinds let a GET be repeated; the other kinds end
// the request at once with their own short text.
bool no_answer(http::ErrorKind kind) {
  using E = http::ErrorKind;
  return kind == E::kConnect || kind == E::kTls || kind == E::kSend || kind == E::kTimeout;
}

std::expected<GraphSession, std::string> base_session() {
  // The settings are copied once here, so a session keeps the same hosts and time-outs for its
  // whole life. The added "/" leaves an empty last path segment, which graph_url takes off again.
  GraphSession s;
  s.settings = endpoints::current();
  auto base = url::parse(s.settings.graph_global + "/");
  if (!base) return std::unexpected(base.error());
  s.base = std::move(*base);
  s.http = std::make_shared<http::Client>();
  return s;
}

}  // namespace

// With no refresh hook set, ensure_fresh_token hands this token out without an expiry check and
// graph_send returns a 401 unchanged.
std::expected<GraphSession, std::string> outlook_graph_client(std::string access_token) {
  auto s = base_session();
  if (s) s->access_token = std::move(access_token);
  return s;
}

std::expected<GraphSession, std::string> open_graph_session(Credentials credentials, RefreshHook refresh,
                                                            PermissionCheck check_permission) {
  auto s = base_session();
  if (!s) return s;
  s->refresh = std::move(refresh);
  s->check_permission = std::move(check_permission);
  // The cell is held by shared pointer because it carries the mutex: copying the session copies
  // the pointer, not the lock or the record.
  s->credentials = std::make_shared<CredentialCell>();
  s->credentials->credentials = std::move(credentials);
  return s;
}

url::Url graph_url(const GraphSession& session, const std::vector<std::string>& segments) {
  url::Url out = session.base;
  if (out.opaque_path) throw Error("Graph base is hierarchical");
  // The base path "/v1.0/" ends in an empty segment that has to go first, so that "me" and "notes"
  // give "/v1.0/me/notes" without a doubled slash.
  out.pop_empty_last_segment();
  for (const auto& segment : segments) out.append_path_segment(segment);
  return out;
}

// Returns the token for the next attempt, renewing the held record when it is close to expiry or
// when `force` is set. The record is replaced only in the last step, so each early return leaves
// the old one in place.
std::expected<std::string, OutlookSyncError> ensure_fresh_token(GraphSession& session, bool force) {
  if (!session.refresh || !session.credentials) return session.access_token;
  std::lock_guard lock(session.credentials->mutex);
  Credentials& held = session.credentials->credentials;
  // With the margin of 120, a token that expires at 1000 is still used at 879 and renewed from 880
  // on.
  if (!force && held.expires_at > unix_now() + kTokenRenewalMarginSeconds) return held.access_token;
  auto renewed = session.refresh(held, session.stop);
  if (!renewed) return std::unexpected(OutlookSyncError::message(renewed.error()));
  // A record for another account or channel must not enter the cell, or the rest of the round
  // would run against a different mailbox than it began with.
  if (renewed->account_id != held.account_id || renewed->backend != held.backend)
    return std::unexpected(OutlookSyncError::message(std::string(kRefreshedAccountDiffers)));
  // Only a renewed record is checked here; the one given to open_graph_session is used without
  // this check until its first renewal.
  if (session.check_permission)
    if (auto refused = session.check_permission(*renewed)) return std::unexpected(OutlookSyncError::message(*refused));
  held = std::move(*renewed);
  return held.access_token;
}

// The texts abc, "abc" and ""abc"" all become "abc", while W/"abc" is kept. An empty value would
// become a pair of quotes, which is why request_once refuses it beforehand.
std::string if_match_header(std::string_view value) {
  if (value.size() >= 3 && value.starts_with("W/\"") && value.ends_with('"')) return std::string(value);
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return "\"" + std::string(value) + "\"";
}

// Accepts digits with at most one leading "+". The date form of Retry-After gives none, and the
// caller then uses its default.
std::optional<std::uint64_t> parse_retry_after(const std::optional<std::string>& value) {
  if (!value || !visible_ascii(*value)) return std::nullopt;
  std::string_view v = *value;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap to a small wait. The maximum
    // ends in 615: after 1844674407370955161 a digit 5 still fits, and a digit 6 is refused.
    if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

namespace {
std::expected<Json, OutlookSyncError> request_once(GraphSession& session, const GraphRequest& request);
}  // namespace

// Runs the hooks around the whole attempt loop, waits and token renewal included, not around each
// attempt.
std::expected<Json, OutlookSyncError> graph_request(GraphSession& session, const GraphRequest& request) {
  if (session.leave_step) session.leave_step();
  auto result = request_once(session, request);
  // Entered after failures too. A message from the hook replaces the result, so a write may have
  // taken effect on the server although the caller gets an error.
  if (session.enter_step)
    if (auto yielded = session.enter_step()) return std::unexpected(OutlookSyncError::message(std::move(*yielded)));
  return result;
}

namespace {

std::expected<Json, OutlookSyncError> request_once(GraphSession& session, const GraphRequest& request) {
  // An absent value means that no If-Match header is wanted; a present but empty one means the
  // version is unknown. It is refused before a token is fetched or anything is sent.
  if (request.if_match && request.if_match->empty())
    return std::unexpected(OutlookSyncError::message(std::string(kEmptyIfMatch)));
  // A setting of 0 still sends once. Other methods get a single attempt, because a write whose
  // answer was lost may already have been applied.
  const unsigned limit = request.method == "GET" ? std::max<unsigned>(1, session.attempts_for_reads) : 1;
  const auto unit = session.settings.graph_time_unit;
  // One counter covers both reasons to repeat: with a limit of 3, a time-out followed by a 429
  // leaves one attempt.
  for (unsigned attempt = 1;; ++attempt) {
    // Tested at the top of each attempt, so a stop that arrives during a wait ends the request
    // before another token check or send.
    if (session.stop.stop_requested()) return std::unexpected(cancelled());
    auto token = ensure_fresh_token(session, false);
    if (!token) return std::unexpected(token.error());
    http::Request r;
    r.method = request.method;
    r.url = request.url.href();
    r.headers = {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}};
    // Asks Graph for ids that stay the same when an item is moved to another folder.
    if (session.prefer_immutable_ids) r.headers.emplace_back("Prefer", "IdType=\"ImmutableId\"");
    if (request.body) {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = request.body->dump();
    }
    if (request.if_match) r.headers.emplace_back("If-Match", if_match_header(*request.if_match));
    r.timeout = session.settings.graph_request_timeout;
    r.connect_timeout = session.settings.graph_connect_timeout;
    r.follow_redirects = false;
    r.redirects = http::RedirectPolicy::kNone;
    r.cancel = session.stop;
    r.ca_file = session.settings.ca_file;

    // Declared inside the loop so that each attempt starts clean. A status still at 0 after a
    // failure means that no response head arrived.
    int status = 0;
    http::Headers headers;
    std::string body;
    bool over_cap = false;
    bool error_body_done = false;
    const auto success = [](int s) { return s >= 200 && s <= 299; };
    // Statuses whose result below needs no body. A status handled there without its body belongs
    // in this list too, or its body would be read for nothing.
    const auto unread = [](int s) {
      return s == 429 || (s >= 500 && s <= 599) || s == 401 || s == 404 || s == 409 || s == 412 || s == 410 ||
             s == 204;
    };
    // Saved as soon as the head arrives, because a transfer that ends in an exception returns no
    // response, and the status mapping below still needs both values.
    r.on_head = [&](const http::Response& head) {
      status = head.status;
      headers = head.headers;
      return true;
    };
    r.on_chunk = [&](const http::Response&, std::string_view chunk) {
      if (unread(status)) return false;
      if (success(status)) {
        // Tested before appending, so the body never grows past the cap; a body of exactly the cap
        // is accepted.
        if (body.size() + chunk.size() > kGraphBodyCap) {
          over_cap = true;
          return false;
        }
        body.append(chunk);
        return true;
      }
      // The chunk that would pass the cap is dropped whole. What was read before it is kept, and
      // if it does not parse as JSON the error text is built without a reply.
      if (body.size() + chunk.size() > kGraphErrorBodyCap) {
        error_body_done = true;
        return false;
      }
      body.append(chunk);
      return true;
    };
    bool body_failed = false;
    try {
      // A write goes out on a connection of its own: the transfer library
      // silently re-sends a request whose reused connection died, and a
      // write must never be sent twice.
      const http::Response response =
          request.method == "GET" ? session.http->send(r) : http::Client(http::ClientOptions{1, {}}).send(r);
      status = response.status;
      headers = response.headers;
    } catch (const http::HttpError& e) {
      // Comes first because a cancelled transfer may also end in this exception, and it must not
      // be reported or repeated as a network failure.
      if (session.stop.stop_requested()) return std::unexpected(cancelled());
      if (status == 0) {
        if (!no_answer(e.kind())) return std::unexpected(OutlookSyncError::message(e.short_text()));
        if (attempt < limit) {
          // With a unit of 1000 ms the wait is 500 ms after the first attempt and 1000 ms after
          // the second; at a limit of 3 the third failure is returned.
          if (!stoppable_wait(attempt * unit / 2, session.stop)) return std::unexpected(cancelled());
          continue;
        }
        return std::unexpected(OutlookSyncError::message(std::string(kNetworkFailed)));
      }
      if (over_cap) return std::unexpected(OutlookSyncError::message(std::string(kResponseTooLarge)));
      // Tells a transfer ended on purpose by on_chunk from one that broke. A broken success body
      // fails the request without a repeat; for an error status the part received only feeds the
      // error text.
      if (!unread(status) && !error_body_done) body_failed = true;
    }
    // Rebuilt from the saved values so that header lookup works the same whether send returned or
    // threw.
    const http::Response view{status, "", headers, "", ""};
    if (status == 429 || (status >= 500 && status <= 599)) {
      const std::uint64_t d = parse_retry_after(view.header("Retry-After")).value_or(kDefaultRetryAfterSeconds);
      // A wait of 10 seconds is accepted and 11 gives up at once. Writes have a limit of 1, so
      // they end here without waiting.
      if (d > kMaxRetryAfterSeconds || attempt >= limit)
        return std::unexpected(OutlookSyncError::message(unavailable(status)));
      // The value is at most 10 by now, so the cast cannot overflow. A Retry-After of 0 still
      // waits one unit.
      if (!stoppable_wait(static_cast<long>(std::max<std::uint64_t>(d, 1)) * unit, session.stop))
        return std::unexpected(cancelled());
      continue;
    }
    // These kinds carry no text because callers act on them: graph_send renews after
    // SignInExpired, and list_notes_delta changes to the full listing after NotFound.
    if (status == 401) return std::unexpected(OutlookSyncError{Kind::SignInExpired, {}});
    if (status == 404) return std::unexpected(OutlookSyncError{Kind::NotFound, {}});
    if (status == 409 || status == 412) return std::unexpected(OutlookSyncError{Kind::PreconditionFailed, {}});
    if (status == 410) return std::unexpected(OutlookSyncError{Kind::CursorExpired, {}});
    if (status == 204) return Json(nullptr);
    if (success(status)) {
      if (body_failed) return std::unexpected(OutlookSyncError::message(std::string(kResponseUnreadable)));
      try {
        return json::parse_strict(body);
      } catch (const json::ParseError&) {
        return std::unexpected(OutlookSyncError::message(std::string(kResponseMalformed)));
      }
    }
    std::optional<std::string> request_id = view.header("request-id");
    // An id with a space, control character or non-ASCII byte is left out, so it cannot garble the
    // message.
    if (request_id && !visible_ascii(*request_id)) request_id.reset();
    // Stays null when the body is not JSON, such as an HTML page from a proxy; the status and
    // operation name still describe the failure.
    Json reply = nullptr;
    try {
      reply = json::parse_strict(body);
    } catch (const json::ParseError&) {
      reply = nullptr;
    }
    return std::unexpected(
        graph_error_text(status, graph_operation_name(request.method, r.url), reply, request_id));
  }
}

}  // namespace

std::expected<Json, OutlookSyncError> graph_send(GraphSession& session, const GraphRequest& request) {
  auto first = graph_request(session, request);
  // Only an expired sign-in is sent again, and just once: a second 401 goes back to the caller.
  // That holds for writes as well, since a 401 means the request was turned down rather than
  // carried out.
  if (first || first.error().kind != Kind::SignInExpired || !session.refresh) return first;
  auto renewed = ensure_fresh_token(session, true);
  if (!renewed) return std::unexpected(renewed.error());
  return graph_request(session, request);
}

// A followed link is sent with the bearer token, so it has to stay on the Graph host and under the
// notes path. With base "/v1.0/", the paths "/v1.0/me/notes" and "/v1.0/me/notes/delta" pass,
// while "/v1.0/me/notesX" fails because a "/" must follow "notes".
std::expected<url::Url, OutlookSyncError> check_next_link(const GraphSession& session, std::string_view link) {
  auto parsed = url::parse(link);
  if (!parsed) return std::unexpected(OutlookSyncError::message(std::string(kInvalidNextLink)));
  std::string base_path = session.base.pathname();
  if (!base_path.ends_with('/')) base_path.push_back('/');
  const std::string notes = base_path + "me/notes";
  const std::string path = parsed->pathname();
  const bool inside = path == notes || path.starts_with(notes + "/");
  if (!url::same_origin(*parsed, session.base) || !inside || parsed->has_credentials() || parsed->fragment)
    return std::unexpected(OutlookSyncError::message(std::string(kUntrustedNextLink)));
  return *parsed;
}

std::expected<OutlookNote, OutlookSyncError> fetch_note(GraphSession& session, const GraphRequest& request) {
  auto reply = graph_send(session, request);
  if (!reply) return std::unexpected(reply.error());
  try {
    return read_outlook_note(*reply);
  } catch (const json::ParseError&) {
    return std::unexpected(OutlookSyncError::message(std::string(kInvalidNote)));
  }
}

// Works in three stages: the note with its first attachments, then the further pages appended in
// order, then a separate read for each attachment that came without its content.
std::expected<OutlookNote, OutlookSyncError> list_note_attachments(GraphSession& session,
                                                                   const std::string& note_id) {
  url::Url first = graph_url(session, {"me", "notes", note_id});
  first.append_query_pairs({{"$expand", "attachments"}});
  auto note = fetch_note(session, GraphRequest{first});
  if (!note) return note;
  // check_next_link accepts the path of any note, so this exact path is compared as well;
  // otherwise another note's attachments could be added to this one.
  const std::string attachments_path = graph_url(session, {"me", "notes", note_id, "attachments"}).pathname();
  std::set<std::string> visited;
  while (note->attachments_next_link) {
    const std::string link = *note->attachments_next_link;
    // The link is recorded before it is requested, so a page that points back to itself or to an
    // earlier one stops here. The thousandth link is still followed, the next one is not.
    if (!visited.insert(link).second || visited.size() > kMaxAttachmentLinks)
      return std::unexpected(OutlookSyncError::message(std::string(kAttachmentLoop)));
    auto checked = check_next_link(session, link);
    if (!checked) return std::unexpected(checked.error());
    if (checked->pathname() != attachments_path)
      return std::unexpected(OutlookSyncError::message(std::string(kAttachmentOtherNote)));
    auto page = graph_send(session, GraphRequest{*checked});
    if (!page) return std::unexpected(page.error());
    // find is used only on an object; end() stands in otherwise, and the test below checks
    // is_object before it looks at the iterator.
    const auto value = page->is_object() ? page->find("value") : page->end();
    if (!page->is_object() || value == page->end() || !value->is_array())
      return std::unexpected(OutlookSyncError::message(std::string(kAttachmentListInvalid)));
    for (const Json& element : *value) note->attachments.push_back(element);
    const auto next = page->find("@odata.nextLink");
    // A next link that is missing or not a string ends the paging here, unlike in list_notes_full,
    // where a wrong type is an error.
    if (next != page->end() && next->is_string()) {
      note->attachments_next_link = next->get<std::string>();
    } else {
      note->attachments_next_link.reset();
    }
  }
  // Each incomplete element is replaced in place, so the order is kept. One failed read fails the
  // whole call rather than returning a note with an attachment lacking its content.
  for (Json& element : note->attachments) {
    if (element.is_object() && element.contains("contentBytes")) continue;
    const auto id = element.is_object() ? element.find("id") : element.end();
    if (!element.is_object() || id == element.end() || !id->is_string())
      return std::unexpected(OutlookSyncError::message(std::string(kAttachmentWithoutId)));
    auto full = graph_send(session, GraphRequest{graph_url(session, {"me", "notes", note_id, "attachments", id->get<std::string>()})});
    if (!full) return std::unexpected(full.error());
    element = std::move(*full);
  }
  return note;
}

std::expected<NotesListing, OutlookSyncError> list_notes_full(GraphSession& session) {
  const auto fail = [](std::string_view text) { return std::unexpected(OutlookSyncError::message(std::string(text))); };
  url::Url current = graph_url(session, {"me", "notes"});
  const std::string first_path = current.pathname();
  current.append_query_pairs({{"$select", "id"}, {"$top", "100"}});
  // The cursor is a fixed marker, not a server link. Passed back to list_notes_delta, it leads
  // straight to this listing again.
  NotesListing out{{}, std::string(kFullSnapshotCursor)};
  std::set<std::string> seen;
  for (;;) {
    // The first address counts as well, so 1000 pages are read and a further one is refused before
    // it is requested.
    if (!seen.insert(current.href()).second || seen.size() > kMaxListingPages)
      return fail("Microsoft 备忘录列表分页异常，已停止同步");
    auto page = graph_send(session, GraphRequest{current});
    if (!page) return std::unexpected(page.error());
    const auto value = page->is_object() ? page->find("value") : page->end();
    if (!page->is_object() || value == page->end() || !value->is_array())
      return fail("Microsoft 缺少完整备忘录列表，未确认同步完成");
    for (const Json& element : *value) {
      try {
        out.notes.push_back(read_outlook_note(element));
      } catch (const json::ParseError&) {
        // One unreadable note fails the listing; skipping it would return a list that looks
        // complete but is not.
        return fail("Microsoft 备忘录列表数据无效");
      }
    }
    // Tested after each page, so memory stays bounded to the limit plus one page. Exactly 100,000
    // notes are accepted.
    if (out.notes.size() > kMaxListedNotes) return fail("备忘录数量超出单次同步限制");
    const auto next = page->find("@odata.nextLink");
    // Only an absent link marks the last page. A null or empty one is an error, because a listing
    // cut short would otherwise pass as complete.
    if (next == page->end()) return out;
    if (!next->is_string() || next->get_ref<const std::string&>().empty())
      return fail("Microsoft 备忘录列表分页地址无效");
    auto checked = check_next_link(session, next->get<std::string>());
    if (!checked) return std::unexpected(checked.error());
    // A link to "/me/notes/delta" or to a single note passes check_next_link but would return
    // something other than this list.
    if (checked->pathname() != first_path) return fail("Microsoft 列表分页指向了其他接口，已停止同步");
    current = std::move(*checked);
  }
}

namespace {

// What a round uses of a listed note: the id, since every live note is read
// in full; a deletion stays whole, as a round reconciles it from the listing
// when its full read finds nothing. So a page's bodies go with the page.
OutlookNote listed_form(OutlookNote note) {
  if (note.isDeleted || note.removed) return note;
  OutlookNote kept;
  kept.id = std::move(note.id);
  return kept;
}

std::expected<NotesListing, OutlookSyncError> delta_pages(GraphSession& session, url::Url current) {
  const auto fail = [](std::string_view text) { return std::unexpected(OutlookSyncError::message(std::string(text))); };
  NotesListing out;
  std::set<std::string> seen;
  for (;;) {
    if (!seen.insert(current.href()).second || seen.size() > kMaxListingPages)
      return fail("Microsoft 备忘录分页异常，已停止同步");
    auto page = graph_send(session, GraphRequest{current});
    if (!page) return std::unexpected(page.error());
    const auto value = page->is_object() ? page->find("value") : page->end();
    if (!page->is_object() || value == page->end() || !value->is_array()) return fail("Microsoft 缺少备忘录列表");
    for (const Json& element : *value) {
      try {
        // Reduced element by element, so the listing does not hold the note bodies of all pages at
        // once.
        out.notes.push_back(listed_form(read_outlook_note(element)));
      } catch (const json::ParseError&) {
        return fail("Microsoft 备忘录数据无效");
      }
    }
    if (out.notes.size() > kMaxListedNotes) return fail("备忘录数量超出单次同步限制");
    const auto next = page->find("@odata.nextLink");
    // A next link wins over a delta link on the same page. One that is not a string counts as
    // absent, and the page must then carry a delta link or the listing fails.
    if (next != page->end() && next->is_string()) {
      auto checked = check_next_link(session, next->get_ref<const std::string&>());
      if (!checked) return std::unexpected(checked.error());
      current = std::move(*checked);
      continue;
    }
    const auto delta = page->find("@odata.deltaLink");
    auto link = require_delta_link(delta == page->end() ? nullptr : &*delta);
    if (!link) return std::unexpected(link.error());
    // Checked now because it becomes the starting address of a later round; a bad link fails this
    // round instead of being handed out as a cursor.
    auto checked = check_next_link(session, *link);
    if (!checked) return std::unexpected(checked.error());
    // The text as received is kept rather than the parsed URL. It is moved only after the check,
    // which still reads it.
    out.cursor = std::move(*link);
    return out;
  }
}

}  // namespace

std::expected<NotesListing, OutlookSyncError> list_notes_delta(GraphSession& session,
                                                               const std::optional<std::string>& cursor) {
  if (cursor && *cursor == kFullSnapshotCursor) return list_notes_full(session);
  url::Url first;
  if (cursor) {
    auto checked = check_next_link(session, *cursor);
    if (!checked) return std::unexpected(checked.error());
    first = std::move(*checked);
  } else {
    first = graph_url(session, {"me", "notes", "delta"});
  }
  auto listing = delta_pages(session, std::move(first));
  // Pages already read are dropped and the full listing starts afresh. Its marker cursor then
  // replaces the delta link, so a caller that stores it does not try delta again next time.
  if (!listing && (listing.error().kind == Kind::Unsupported || listing.error().kind == Kind::NotFound))
    return list_notes_full(session);
  return listing;
}

std::expected<Json, OutlookSyncError> diagnose_request(GraphSession& session, const GraphRequest& request) {
  // Copies only the address: the method, body and If-Match of the given request are dropped, so
  // diagnosing a write does not perform it.
  GraphRequest get{request.url, "GET", std::nullopt, std::nullopt};
  return graph_send(session, get);
}

// A null pointer stands for a missing field, so a missing link and one of the wrong type give the
// same message. The address itself is not examined here; delta_pages does that next.
std::expected<std::string, OutlookSyncError> require_delta_link(const Json* delta_link) {
  if (!delta_link || !delta_link->is_string())
    return std::unexpected(OutlookSyncError::message("Microsoft 缺少增量游标，未确认同步完成"));
  return delta_link->get<std::string>();
}

}  // namespace quillora::cloud_office
