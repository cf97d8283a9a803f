/*
 * Converts notes between JSON and OutlookNote and compares two notes. read_outlook_note does the
 * reading member by member; read_outlook_note_text puts a check for repeated names in front of it,
 * and write_outlook_note produces text that the reader accepts again. Members without a field of
 * their own travel through `extra`, so a read followed by a write keeps them. Input that does not
 * read ends in an exception, not in a partly filled note.
 */
#include "cloud_office/graph_records.h"

#include <array>

namespace quillora::cloud_office {
namespace {

// Keep in step with the key tests in read_outlook_note: this list decides which repeated names
// read_outlook_note_text refuses.
constexpr std::array<std::string_view, 11> kNamed = {
    "id",          "subject",        "body",    "changeKey",   "categories",          "lastModifiedDateTime",
    "hasAttachments", "isDeleted",   "@removed", "attachments", kAttachmentsNextLink};

bool is_named(std::string_view name) {
  for (auto n : kNamed)
    if (n == name) return true;
  return false;
}

std::string text_of(const Json& v) { return json::as_string(v); }

// Accepts an object or a positional array of type and content. Missing parts stay empty: ["text"]
// gives contentType "text" and no content, while three elements throw.
Body read_body(const Json& v) {
  Body b;
  if (v.is_object()) {
    if (auto it = v.find("contentType"); it != v.end()) b.contentType = text_of(*it);
    if (auto it = v.find("content"); it != v.end()) b.content = text_of(*it);
    return b;
  }
  if (v.is_array()) {
    if (v.size() > 2) throw json::ParseError("invalid length " + std::to_string(v.size()) + ", expected struct Body with 2 elements", &v, json::Anchor::kValueStart);
    if (v.size() > 0) b.contentType = text_of(v[0]);
    if (v.size() > 1) b.content = text_of(v[1]);
    return b;
  }
  throw json::invalid_type(v, "struct Body");
}

}  // namespace

OutlookNote read_outlook_note(const Json& value) {
  if (!value.is_object()) throw json::invalid_type(value, "struct OutlookNote");
  OutlookNote n;
  bool has_id = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "id") {
      n.id = text_of(v);
      has_id = true;
    } else if (key == "subject") {
      n.subject = text_of(v);
    } else if (key == "body") {
      if (!v.is_null()) n.body = read_body(v);
    } else if (key == "changeKey") {
      n.changeKey = text_of(v);
    } else if (key == "categories") {
      if (!v.is_array()) throw json::invalid_type(v, "a sequence");
      for (const Json& c : v) n.categories.push_back(text_of(c));
    } else if (key == "lastModifiedDateTime") {
      n.lastModifiedDateTime = text_of(v);
    } else if (key == "hasAttachments") {
      n.hasAttachments = json::as_bool(v);
    } else if (key == "isDeleted") {
      n.isDeleted = json::as_bool(v);
    } else if (key == "@removed") {
      if (!v.is_null()) n.removed = v;
    } else if (key == "attachments") {
      if (!v.is_array()) throw json::invalid_type(v, "a sequence");
      n.attachments.assign(v.begin(), v.end());
    } else if (key == kAttachmentsNextLink) {
      if (!v.is_null()) n.attachments_next_link = text_of(v);
    } else {
      n.extra[key] = v;
    }
  }
  // The flag tells a missing id from one that is present but empty; the latter is accepted.
  if (!has_id) throw json::ParseError("missing field `id`", &value, json::Anchor::kValueEnd);
  return n;
}

OutlookNote read_outlook_note_text(std::string_view text) {
  try {
    (void)json::parse_strict(text);
  } catch (const json::ParseError& e) {
    const std::string& d = e.description();
    const std::string prefix = "duplicate field `";
    // Cuts off the 17-character prefix and the closing backtick: "duplicate field `id`" has 20
    // characters, so substr(17, 2) gives "id", a named member, and the error goes on to the
    // caller. Errors of another sort are rethrown as well.
    if (!d.starts_with(prefix) || is_named(d.substr(prefix.size(), d.size() - prefix.size() - 1))) throw;
  }
  json::StrictOptions lax;
  lax.reject_duplicates = false;
  return read_outlook_note(json::parse_strict(text, lax));
}

std::string write_outlook_note(const OutlookNote& n) {
  Json j = Json::object();
  j["id"] = n.id;
  j["subject"] = n.subject;
  // An absent body is written as null, which read_outlook_note takes as absent again.
  j["body"] = n.body ? Json{{"contentType", n.body->contentType}, {"content", n.body->content}} : Json(nullptr);
  j["changeKey"] = n.changeKey;
  j["categories"] = n.categories;
  j["lastModifiedDateTime"] = n.lastModifiedDateTime;
  j["hasAttachments"] = n.hasAttachments;
  j["isDeleted"] = n.isDeleted;
  j["@removed"] = n.removed ? *n.removed : Json(nullptr);
  j["attachments"] = n.attachments;
  j[std::string(kAttachmentsNextLink)] = n.attachments_next_link ? Json(*n.attachments_next_link) : Json(nullptr);
  // Runs last, so a key in `extra` equal to a named member would replace the value set above.
  // read_outlook_note does not put named members there; code that fills `extra` itself must keep
  // to that.
  for (const auto& [key, value] : n.extra) j[key] = value;
  return j.dump();
}

bool same_note_content(const OutlookNote& a, const OutlookNote& b) {
  // Leaves out id, changeKey, the timestamp, the flags and `extra`, so two copies that differ only
  // in those count as equal. Categories and attachments are compared in order: the same ones
  // rearranged count as different.
  return a.subject == b.subject && a.body == b.body && a.categories == b.categories && a.attachments == b.attachments;
}

bool same_subject_and_body(const OutlookNote& a, const OutlookNote& b) { return a.subject == b.subject && a.body == b.body; }

}  // namespace quillora::cloud_office
