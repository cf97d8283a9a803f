// OutlookNote: the remote sticky note of both channels and of the stored
// copies, read from Graph replies and from stored JSON text, and written as
// the stored JSON text.
//
// Named members are read with their types (null: absent for body, "@removed"
// and the attachment next link, unreadable for the others); every other
// member is kept in `extra`. The written text is compact, with the named
// members in fixed order and then `extra` in byte order of the names.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quillora::cloud_office {

inline constexpr std::string_view kAttachmentsNextLink = "attachments@odata.nextLink";

struct Body {
  std::string contentType;
  std::string content;
  bool operator==(const Body&) const = default;
};

struct OutlookNote {
  std::string id;
  std::string subject;
  std::optional<Body> body;
  std::string changeKey;
  std::vector<std::string> categories;
  std::string lastModifiedDateTime;
  bool hasAttachments = false;
  bool isDeleted = false;
  std::optional<Json> removed;
  std::vector<Json> attachments;
  std::optional<std::string> attachments_next_link;
  std::map<std::string, Json> extra;
};

// Throws json::ParseError when the value does not read.
OutlookNote read_outlook_note(const Json& value);
// Stored text: a named member given twice does not read; a repeated extra
// member keeps its last value.
OutlookNote read_outlook_note_text(std::string_view text);
std::string write_outlook_note(const OutlookNote& note);

bool same_note_content(const OutlookNote& a, const OutlookNote& b);
// Subjects equal and bodies equal (both absent, or same type and content).
bool same_subject_and_body(const OutlookNote& a, const OutlookNote& b);

}  // namespace quillora::cloud_office
