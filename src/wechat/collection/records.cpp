/*
 * Converts the collection server's records from JSON and back. Each reader insists on an object
 * and then takes its fields by key; a page is read by nesting, from page to item to attachment, so
 * one bad attachment rejects the whole page. A pull body is gone through twice: DuplicateKeyScan
 * first looks for repeated keys in the raw text, then the strict parser builds the value that the
 * readers take. The writers build their objects key by key and turn absent optionals into null.
 */
#include "wechat/collection/records.h"

#include <algorithm>
#include <array>
#include <set>

namespace quillora::wechat::collection {
namespace {

// These tables serve the duplicate scan alone. A key added to a reader must be added here too, or
// its repeats go unnoticed, because the strict parser's own duplicate check is off for pages. The
// array sizes are written out and must grow with the lists.
constexpr std::array<std::string_view, 2> kPullKeys{"items", "nextCursor"};
constexpr std::array<std::string_view, 11> kItemKeys{"id",      "url",          "title", "description",
                                                     "source",  "kind",         "content", "targetFolder",
                                                     "tags",    "attachments",  "receivedAt"};
constexpr std::array<std::string_view, 4> kAttachmentKeys{"id", "fileName", "contentType", "size"};

void require_object(const Json& value, std::string_view name) {
  if (!value.is_object()) throw json::invalid_type(value, "struct " + std::string(name));
}

// Returns a pointer into obj, valid while obj is unchanged. An absent key gives nullptr, but a key
// with an explicit null gives a pointer to that null, and the helpers below rely on the
// difference.
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The fallback stands in for an absent key only; an explicit null reaches as_string and is refused
// as a wrong type.
std::string text_or(const Json& obj, std::string_view key, std::string_view fallback) {
  const Json* v = member(obj, key);
  return v ? json::as_string(*v) : std::string(fallback);
}

bool bool_or_false(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v ? json::as_bool(*v) : false;
}

// Absence is left to the caller: the page's items are required, while an item's tags and
// attachments may be missing. A null counts as a wrong type.
const Json* array_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v && !v->is_array()) throw json::invalid_type(*v, "a sequence");
  return v;
}

// Both branches are spelt as Json because the conditional operator needs a common type.
Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Finds a table key given twice in the page, an item or an attachment; the
// values of ignored keys may repeat theirs freely.
class DuplicateKeyScan {
 public:
  using J = Json;
  // The place of an open container within the page. kFree is everything outside the tables, and
  // whatever is nested in it is kFree as well, so repeats there are never reported.
  enum class Role { kPull, kItems, kItem, kAttachments, kAttachment, kFree };

  // The first repeated table key. It also stays empty when the scan stops at malformed text, so an
  // empty value does not prove the text valid.
  std::optional<std::string> duplicate;

  // Returning true lets the parser go on. Scalars hold no keys, so there is nothing to record for
  // them.
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(J::number_integer_t) { return value(); }
  bool number_unsigned(J::number_unsigned_t) { return value(); }
  bool number_float(J::number_float_t, const J::string_t&) { return value(); }
  bool string(J::string_t&) { return value(); }
  bool binary(J::binary_t&) { return value(); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(J::string_t& k) {
    Frame& f = frames_.back();
    // Remembered even for keys outside the tables, because child_role needs the latest key when
    // the value turns out to be a container.
    f.key = k;
    if (is_table_key(f.role, k) && !f.seen.insert(k).second) {
      duplicate = k;
      // Returning false ends the parse at once. For {"id":"a","id":"b"} in an item, the second
      // insert fails and duplicate becomes "id".
      return false;
    }
    return true;
  }
  // Stops quietly instead of throwing; the strict parse that follows reports the syntax error with
  // its own description.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // One frame per open container, dropped when it closes. Each item thus starts with an empty seen
  // set, and two items may both have an "id".
  struct Frame {
    Role role;
    std::string key{};
    std::set<std::string, std::less<>> seen{};
  };
  std::vector<Frame> frames_;

  static bool is_table_key(Role role, std::string_view k) {
    auto in = [k](const auto& keys) { return std::find(keys.begin(), keys.end(), k) != keys.end(); };
    switch (role) {
      case Role::kPull: return in(kPullKeys);
      case Role::kItem: return in(kItemKeys);
      case Role::kAttachment: return in(kAttachmentKeys);
      default: return false;
    }
  }

  // Derives the role from the parent's role, the parent's latest key and the bracket type.
  // {"items":[{"attachments":[{}]}]} runs through kPull, kItems, kItem, kAttachments and
  // kAttachment. If "items" holds an object instead, that object is kFree, and read_inbox_pull
  // refuses it later by type.
  Role child_role(bool object) const {
    if (frames_.empty()) return object ? Role::kPull : Role::kFree;
    const Frame& p = frames_.back();
    if (p.role == Role::kPull && !object && p.key == "items") return Role::kItems;
    if (p.role == Role::kItems && object) return Role::kItem;
    if (p.role == Role::kItem && !object && p.key == "attachments") return Role::kAttachments;
    if (p.role == Role::kAttachments && object) return Role::kAttachment;
    return Role::kFree;
  }

  bool value() { return true; }
  bool open(bool object) {
    // The role is worked out before the push, while the back of the stack is still the parent.
    frames_.push_back(Frame{child_role(object)});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }
};

}  // namespace

WechatInboxAttachment read_inbox_attachment(const Json& value) {
  require_object(value, "WechatInboxAttachment");
  // Braced initialisers run left to right, so when several fields are bad the first in this order
  // is the one reported.
  return WechatInboxAttachment{json::get_string(value, "id"), json::get_string(value, "fileName"),
                               json::get_string(value, "contentType"), json::get_i64(value, "size")};
}

WechatInboxItem read_inbox_item(const Json& value) {
  require_object(value, "WechatInboxItem");
  WechatInboxItem item;
  item.id = json::get_string(value, "id");
  item.url = json::get_string(value, "url");
  item.title = json::get_optional_string(value, "title");
  item.description = json::get_optional_string(value, "description");
  // These defaults repeat the initialisers in WechatInboxItem; change both together.
  item.source = text_or(value, "source", "official_account");
  item.kind = text_or(value, "kind", "link");
  item.content = json::get_optional_string(value, "content");
  item.target_folder = json::get_optional_string(value, "targetFolder");
  if (const Json* tags = array_member(value, "tags"))
    for (const Json& tag : *tags) item.tags.push_back(json::as_string(tag));
  if (const Json* attachments = array_member(value, "attachments"))
    for (const Json& a : *attachments) item.attachments.push_back(read_inbox_attachment(a));
  item.received_at = json::get_string(value, "receivedAt");
  return item;
}

WechatInboxPull read_inbox_pull(const Json& value) {
  require_object(value, "WechatInboxPull");
  WechatInboxPull pull;
  const Json* items = array_member(value, "items");
  // An empty array is a valid page without items, but a missing one is an error.
  if (!items) throw json::ParseError("missing field `items`", &value, json::Anchor::kValueEnd);
  pull.items.reserve(items->size());
  for (const Json& item : *items) pull.items.push_back(read_inbox_item(item));
  pull.next_cursor = json::get_optional_i64(value, "nextCursor");
  return pull;
}

// The scan must come first, since the built value no longer shows which keys were repeated. A page
// with "nextCursor" twice fails, while an item with an unknown "extra":{"a":1,"a":2} is accepted.
WechatInboxPull read_inbox_pull_text(std::string_view text) {
  DuplicateKeyScan scan;
  // The result is ignored because false can mean a duplicate or bad syntax; scan.duplicate tells
  // them apart. The last argument turns off the check for trailing text, which is left to the
  // strict parse.
  Json::sax_parse(text, &scan, nlohmann::detail::input_format_t::json, false);
  if (scan.duplicate) throw json::ParseError("duplicate field `" + *scan.duplicate + "`");
  json::StrictOptions options;
  // Left on, this would also refuse repeats of ignored keys, which the scan allows on purpose.
  options.reject_duplicates = false;
  return read_inbox_pull(json::parse_strict(text, options));
}

WechatInboxStatus read_inbox_status(const Json& value) {
  require_object(value, "WechatInboxStatus");
  WechatInboxStatus status;
  status.configured = json::get_bool(value, "configured");
  status.bound = json::get_bool(value, "bound");
  // The two per-channel flags may be absent and then read as false; configured, bound and
  // pendingCount are required.
  status.official_account_bound = bool_or_false(value, "officialAccountBound");
  status.mini_program_bound = bool_or_false(value, "miniProgramBound");
  status.device_name = json::get_optional_string(value, "deviceName");
  status.account_hint = json::get_optional_string(value, "accountHint");
  status.pending_count = json::get_i64(value, "pendingCount");
  return status;
}

PairingCreatedWire read_pairing_created_wire(const Json& value) {
  require_object(value, "PairingCreatedWire");
  return PairingCreatedWire{json::get_string(value, "deviceId"), json::get_string(value, "accessToken"),
                            json::get_string(value, "code"), json::get_string(value, "expiresAt")};
}

// Takes the code and expiry only, so an answer may carry further keys without failing.
PairingCreated read_pairing_created(const Json& value) {
  require_object(value, "PairingCreated");
  return PairingCreated{json::get_string(value, "code"), json::get_string(value, "expiresAt")};
}

Json inbox_item_json(const WechatInboxItem& item) {
  Json attachments = Json::array();
  // A braced list made up of pairs that begin with a string becomes a JSON object, not an array.
  for (const auto& a : item.attachments)
    attachments.push_back(Json{{"id", a.id}, {"fileName", a.file_name}, {"contentType", a.content_type},
                               {"size", a.size}});
  Json j = Json::object();
  j["id"] = item.id;
  j["url"] = item.url;
  j["title"] = text_or_null(item.title);
  j["description"] = text_or_null(item.description);
  j["source"] = item.source;
  j["kind"] = item.kind;
  j["content"] = text_or_null(item.content);
  j["targetFolder"] = text_or_null(item.target_folder);
  // An empty vector is written as [] and not as null.
  j["tags"] = Json(item.tags);
  j["attachments"] = std::move(attachments);
  j["receivedAt"] = item.received_at;
  return j;
}

Json inbox_pull_json(const WechatInboxPull& pull) {
  Json items = Json::array();
  for (const auto& item : pull.items) items.push_back(inbox_item_json(item));
  Json j = Json::object();
  j["items"] = std::move(items);
  j["nextCursor"] = pull.next_cursor ? Json(*pull.next_cursor) : Json(nullptr);
  return j;
}

Json inbox_status_json(const WechatInboxStatus& status) {
  Json j = Json::object();
  j["configured"] = status.configured;
  j["bound"] = status.bound;
  j["officialAccountBound"] = status.official_account_bound;
  j["miniProgramBound"] = status.mini_program_bound;
  j["deviceName"] = text_or_null(status.device_name);
  j["accountHint"] = text_or_null(status.account_hint);
  j["pendingCount"] = status.pending_count;
  return j;
}

// PairingCreated has no token or device id, so neither can reach the front end this way.
Json pairing_created_json(const PairingCreated& pairing) {
  Json j = Json::object();
  j["code"] = pairing.code;
  j["expiresAt"] = pairing.expires_at;
  return j;
}

Json attachment_data_json(const WechatInboxAttachmentData& data) {
  Json j = Json::object();
  j["fileName"] = data.file_name;
  j["contentType"] = data.content_type;
  j["base64Data"] = data.base64_data;
  return j;
}

}  // namespace quillora::wechat::collection
