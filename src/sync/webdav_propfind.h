// Reading a WebDAV PROPFIND (Depth 1) reply into the members of one folder.
//
// The reader is a small event reader of our own: elements are matched by
// their local name (the part after the first ":"), end tags must match their
// start tags, only the five predefined entities and character references are
// expanded, and a document type declaration is skipped without applying
// anything it declares. A listing is returned whole or not at all: any
// response without a successful propstat, an href of another origin or
// outside the listed folder, a nested member, or a reply that is not a
// complete multistatus fails it, so an unreadable folder is never taken for
// an empty one.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/url.h"
#include "sync/remote_entry.h"

namespace quillora::sync::webdav {

// Percent-decodes the path of a URL, refusing escapes of "/" and "\" and
// results that are not UTF-8. "+" stays "+".
std::expected<std::string, std::string> decode_webdav_href(std::string_view path);

// The children of the folder at `listed` (its address ending in "/"), in the
// order of the reply, each with its name as `path`.
std::expected<std::vector<remote::RemoteEntry>, std::string> parse_propfind_depth1(std::string_view body,
                                                                                   const url::Url& listed);

}  // namespace quillora::sync::webdav
