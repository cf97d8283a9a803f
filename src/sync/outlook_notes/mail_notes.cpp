/*
 * Reads and creates sticky notes as messages of the mailbox's notes folder. Listing follows the
 * pages and collects only the IDs of messages whose class is a sticky note; reading one fetches
 * the message, checks its class and version marker, and then completes its attachments.
 * Verification and creation both end in such a full read, so their callers receive a note checked
 * the same way. Paging links are checked before they are followed, and page and item counts are
 * capped. A failure discards the partial result.
 */
#include "sync/outlook_notes/mail_notes.h"

#include <set>

#include "core/text.h"
#include "sync/outlook_notes/note_files.h"

namespace quillora::sync::outlook_notes {

using cloud_office::GraphRequest;
using cloud_office::GraphSession;
using cloud_office::NotesListing;
using cloud_office::OutlookNote;
using cloud_office::OutlookSyncError;
using cloud_office::graph_send;
using cloud_office::graph_url;
using cloud_office::kFullSnapshotCursor;
using cloud_office::kMaxAttachmentLinks;
using cloud_office::kMaxListedNotes;
using cloud_office::kMaxListingPages;
using cloud_office::read_outlook_note;

namespace {

using Kind = OutlookSyncError::Kind;

std::unexpected<OutlookSyncError> fail(std::string_view text) {
  return std::unexpected(OutlookSyncError::message(std::string(text)));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// "String 0x1A" in its accepted spellings.
bool names_message_class(std::string_view id) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < id.size()) {
    while (i < id.size() && is_space(id[i])) ++i;
    const std::size_t start = i;
    while (i < id.size() && !is_space(id[i])) ++i;
    if (i > start) words.push_back(id.substr(start, i - start));
  }
  if (words.size() != 2 || !text::ascii_iequals(words[0], "String")) return false;
  std::string_view n = words[1];
  if (!(n.starts_with("0x") || n.starts_with("0X"))) return false;
  n.remove_prefix(2);
  if (n.starts_with('+')) n.remove_prefix(1);
  if (n.empty()) return false;
  std::uint64_t value = 0;
  for (char c : n) {
    const int d = text::hex_digit_value(c);
    if (d < 0) return false;
    value = value * 16 + static_cast<std::uint64_t>(d);
    // Checked after each digit, so the value is at most 32 bits wide before the next
    // multiplication and the 64-bit variable cannot overflow.
    if (value > 0xFFFFFFFFull) return false;
  }
  return value == 0x1A;
}

// Accepts the weak form W/"abc" and the strong form "abc". Line breaks are refused because an ETag
// is sent back as a header value.
bool well_formed_etag(const std::string& tag) {
  const bool opens = tag.starts_with("W/\"") || tag.starts_with('"');
  return opens && tag.ends_with('"') && tag.find_first_of("\r\n") == std::string::npos;
}

// A key that holds JSON null still yields a pointer, so callers check the type as well. The
// pointer refers into the given object.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The message class is an extended property, which Graph returns only when it is expanded; without
// it is_sticky_note reports an error.
url::Url with_class_expand(url::Url u) {
  u.append_query_pairs({{"$expand", std::string(kMessageClassExpand)}});
  return u;
}

// The attachment pages of a note appended to its list, then each attachment
// without "contentBytes" read on its own.
std::expected<void, OutlookSyncError> complete_attachments(GraphSession& session, OutlookNote& note) {
  const std::vector<std::string> extra{note.id, "attachments"};
  url::Url current = mail_notes_url(session, extra);
  std::set<std::string> seen;
  for (;;) {
    // A repeated address means the pages form a loop; the size check ends a chain of ever new
    // addresses.
    if (!seen.insert(current.href()).second || seen.size() > kMaxAttachmentLinks) return fail("兼容便笺附件分页异常");
    auto page = graph_send(session, GraphRequest{current});
    if (!page) return std::unexpected(page.error());
    const Json* value = member(*page, "value");
    if (!value || !value->is_array()) return fail("兼容便笺附件列表无效");
    // Counted before the page is appended, together with the attachments the note already has, so
    // the list never exceeds the limit.
    if (note.attachments.size() + value->size() > kMailAttachmentLimit) return fail("兼容便笺附件数量超限");
    note.attachments.insert(note.attachments.end(), value->begin(), value->end());
    const Json* next = member(*page, "@odata.nextLink");
    // Only an absent link ends the paging; a null or empty one is an error, so a cut-off list is
    // not taken for a complete one.
    if (!next) break;
    if (!next->is_string() || next->get_ref<const std::string&>().empty()) return fail("兼容便笺附件分页地址无效");
    auto checked = check_mail_next_link(session, next->get_ref<const std::string&>(), extra);
    if (!checked) return std::unexpected(checked.error());
    current = std::move(*checked);
  }
  for (Json& attachment : note.attachments) {
    if (member(attachment, "contentBytes")) continue;
    const Json* id = member(attachment, "id");
    if (!id || !id->is_string()) return fail("兼容便笺附件缺少 ID");
    // The ID points into the attachment that is replaced below, so it is copied into the address
    // first.
    auto full = graph_send(session, GraphRequest{mail_notes_url(session, {note.id, "attachments", id->get<std::string>()})});
    if (!full) return std::unexpected(full.error());
    attachment = std::move(*full);
  }
  return {};
}

}  // namespace

// With no extra segments this addresses the message collection, with {id} one message, and with
// {id, "attachments"} its attachments.
url::Url mail_notes_url(const GraphSession& session, const std::vector<std::string>& extra) {
  std::vector<std::string> segments{"me", "mailFolders", "notes", "messages"};
  segments.insert(segments.end(), extra.begin(), extra.end());
  return graph_url(session, segments);
}

// The link must stay on the session's origin and on the same collection, whose folder may be
// written as "mailFolders/notes" or "mailFolders('notes')". Credentials and fragments are refused.
// The query is not checked, since the paging state travels there. "extra" must be the segments of
// the listing being paged.
std::expected<url::Url, OutlookSyncError> check_mail_next_link(const GraphSession& session, std::string_view link,
                                                               const std::vector<std::string>& extra) {
  auto parsed = url::parse(link);
  if (!parsed) return fail("无效的兼容便笺分页地址");
  std::vector<std::string> other{"me", "mailFolders('notes')", "messages"};
  other.insert(other.end(), extra.begin(), extra.end());
  const std::string path = parsed->pathname();
  const bool on_path = path == mail_notes_url(session, extra).pathname() || path == graph_url(session, other).pathname();
  if (!url::same_origin(*parsed, session.base) || !on_path || parsed->has_credentials() || parsed->fragment)
    return fail("兼容便笺分页指向其他目录或接口，已停止同步");
  return *parsed;
}

// A missing or unreadable class is an error rather than "false", so that a listing stops instead
// of silently leaving the note out. The first property naming the class decides.
std::expected<bool, std::string> is_sticky_note(const Json& message) {
  const auto unreadable = [] { return std::unexpected(std::string(kClassUnreadable)); };
  const Json* props = member(message, "singleValueExtendedProperties");
  if (!props || !props->is_array()) return unreadable();
  for (const Json& p : *props) {
    const Json* id = member(p, "id");
    if (!id || !id->is_string() || !names_message_class(id->get_ref<const std::string&>())) continue;
    const Json* value = member(p, "value");
    if (!value || !value->is_string()) return unreadable();
    const std::string cls = text::ascii_lower(value->get_ref<const std::string&>());
    // Takes the class itself and its subclasses: "IPM.StickyNote" and "IPM.StickyNote.Custom"
    // match, "IPM.StickyNotes" and "IPM.Note" do not.
    return cls == "ipm.stickynote" || (cls.size() > 14 && cls.starts_with("ipm.stickynote."));
  }
  return unreadable();
}

// The class is checked before the rest is parsed, so an ordinary message is refused as such. A
// returned note has an ID and a version marker, but its body may be absent.
std::expected<OutlookNote, OutlookSyncError> parse_mail_note(const Json& message) {
  auto sticky = is_sticky_note(message);
  if (!sticky) return fail(sticky.error());
  if (!*sticky) return fail(kNotAStickyNote);
  OutlookNote note;
  try {
    note = read_outlook_note(message);
  } catch (const json::ParseError&) {
    return fail("Microsoft 兼容便笺格式无效");
  }
  if (note.id.empty()) return fail("Microsoft 未返回便笺 ID");
  const auto etag = note.extra.find("@odata.etag");
  if (etag == note.extra.end() || !etag->second.is_string() || !well_formed_etag(etag->second.get_ref<const std::string&>()))
    return fail("Microsoft 未返回有效版本标记，拒绝无条件修改便笺");
  return note;
}

// The listed notes carry nothing but their ID and need read_mail_note for their content. The fixed
// cursor marks the result as a full snapshot, not as changes since an earlier one.
std::expected<NotesListing, OutlookSyncError> list_mail_notes(GraphSession& session) {
  url::Url current = mail_notes_url(session);
  current.append_query_pairs({{"$select", "id"}, {"$top", "100"}, {"$expand", std::string(kMessageClassExpand)}});
  NotesListing out{{}, std::string(kFullSnapshotCursor)};
  std::set<std::string> seen;
  for (;;) {
    if (!seen.insert(current.href()).second || seen.size() > kMaxListingPages)
      return fail("兼容便笺分页循环或超限，未确认同步完成");
    auto page = graph_send(session, GraphRequest{current});
    if (!page) return std::unexpected(page.error());
    const Json* value = member(*page, "value");
    if (!value || !value->is_array()) return fail("Microsoft 缺少完整兼容便笺列表");
    for (const Json& element : *value) {
      auto sticky = is_sticky_note(element);
      if (!sticky) return fail(sticky.error());
      if (!*sticky) continue;
      const Json* id = member(element, "id");
      if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return fail("Microsoft 兼容便笺列表缺少 ID");
      OutlookNote listed;
      listed.id = id->get<std::string>();
      out.notes.push_back(std::move(listed));
    }
    // Checked after each page, so a listing of exactly kMaxListedNotes notes is still accepted.
    if (out.notes.size() > kMaxListedNotes) return fail("兼容便笺数量超限");
    const Json* next = member(*page, "@odata.nextLink");
    if (!next) return out;
    if (!next->is_string() || next->get_ref<const std::string&>().empty()) return fail("兼容便笺分页地址无效");
    auto checked = check_mail_next_link(session, next->get_ref<const std::string&>(), {});
    if (!checked) return std::unexpected(checked.error());
    current = std::move(*checked);
  }
}

// A message without a body is refused before the attachment requests, so it cannot pass for an
// empty note.
std::expected<OutlookNote, OutlookSyncError> read_mail_note(GraphSession& session, const std::string& id) {
  auto reply = graph_send(session, GraphRequest{with_class_expand(mail_notes_url(session, {id}))});
  if (!reply) return std::unexpected(reply.error());
  auto note = parse_mail_note(*reply);
  if (!note) return note;
  if (!note->body) return fail("Microsoft 未返回兼容便笺正文，已停止同步");
  if (auto completed = complete_attachments(session, *note); !completed) return std::unexpected(completed.error());
  return note;
}

// Reads the note afresh and compares markers, reporting a difference as the same
// PreconditionFailed that a refused conditional write gives. An empty expected marker fails before
// any request.
std::expected<OutlookNote, OutlookSyncError> verify_mail_note_version(GraphSession& session, const std::string& id,
                                                                      const std::string& expected) {
  if (expected.empty()) return fail("缺少便笺版本标记，拒绝修改");
  auto fresh = read_mail_note(session, id);
  if (!fresh) return fresh;
  if (odata_etag(*fresh) != expected) return std::unexpected(OutlookSyncError{Kind::PreconditionFailed, {}});
  return fresh;
}

std::expected<OutlookNote, OutlookSyncError> create_mail_note(GraphSession& session, const std::string& subject,
                                                              const std::string& html, const std::string& category) {
  Json body = Json::object();
  body["subject"] = subject;
  body["body"] = Json{{"contentType", "html"}, {"content", html}};
  body["categories"] = Json::array({category});
  // The class property makes the message a sticky note; without it the read below would refuse
  // what was just created.
  body["singleValueExtendedProperties"] = Json::array({Json{{"id", "String 0x001A"}, {"value", std::string(kStickyNoteClass)}}});
  auto created = graph_send(session, GraphRequest{mail_notes_url(session), "POST", std::move(body)});
  if (!created) return std::unexpected(created.error());
  const Json* id = member(*created, "id");
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty())
    return fail("Microsoft 未返回新建兼容便笺 ID；请诊断后重试");
  // The note is read back to obtain its version marker and stored content. An error from this read
  // does not mean that nothing was created.
  return read_mail_note(session, id->get<std::string>());
}

}  // namespace quillora::sync::outlook_notes
