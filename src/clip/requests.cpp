/*
 * Turns the text of a clip request into an ApiClipRequest. read_api_clip_request parses the body,
 * read_request walks its members, and the nested objects go to read_capture and
 * read_metadata_input. A fault at any of these levels is thrown as a ParseError, which
 * read_api_clip_request turns into the returned text; read_metadata_input, callable on its own,
 * lets it through to its caller.
 */
#include "clip/requests.h"

#include <fmt/core.h>

namespace quillora::clip {
namespace {

using json::Anchor;
using json::ParseError;

// Fault text only: the keys accepted are those compared in match_api_clip_request_key, so a new
// key has to go into both.
constexpr std::string_view kRequestKeys = "`url`, `title`, `tags`, `folder`, `metadata`, `capture`";

const Json& require_object(const Json& v, std::string_view name) {
  if (!v.is_object()) throw json::invalid_type(v, fmt::format("struct {}", name));
  return v;
}

// A null and an absent key end the same way: the field stays empty.
std::optional<std::string> optional_string(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return json::as_string(v);
}

// The kind is not checked against the texts: an article capture with neither markdown nor text
// still reads without a fault.
ApiClipCapture read_capture(const Json& v) {
  require_object(v, "ApiClipCapture");
  ApiClipCapture capture;
  // capture.kind starts as Url, so the record alone cannot tell a missing kind from a real one.
  bool has_kind = false;
  for (const auto& [key, value] : v.items()) {
    if (key == "kind") {
      // The last branch takes whatever name remains, so a name added to this list without a branch
      // of its own would read as Url.
      const std::string kind = json::read_variant(value, {"article", "selection", "url"});
      capture.kind = kind == "article" ? CaptureKind::Article : kind == "selection" ? CaptureKind::Selection
                                                                                     : CaptureKind::Url;
      has_kind = true;
    } else if (key == "markdown") {
      capture.markdown = optional_string(value);
    } else if (key == "text") {
      capture.text = optional_string(value);
    } else {
      throw ParseError(fmt::format("unknown field `{}`, expected one of `kind`, `markdown`, `text`", key), &value,
                       Anchor::kKeyEnd);
    }
  }
  if (!has_kind) throw ParseError("missing field `kind`", &v, Anchor::kValueEnd);
  return capture;
}

ApiClipRequest read_request(const Json& v) {
  require_object(v, "ApiClipRequest");
  ApiClipRequest request;
  bool has_url = false;
  bool has_capture = false;
  for (const auto& [key, value] : v.items()) {
    const auto field = match_api_clip_request_key(key);
    if (!field) throw ParseError(field.error(), &value, Anchor::kKeyEnd);
    switch (*field) {
      case ApiClipRequestField::Url:
        request.url = json::as_string(value);
        has_url = true;
        break;
      case ApiClipRequestField::Title: request.title = optional_string(value); break;
      case ApiClipRequestField::Tags:
        // Null is refused here, unlike for title or folder; an empty array gives no tags.
        if (!value.is_array()) throw json::invalid_type(value, "a sequence");
        for (const auto& tag : value) request.tags.push_back(json::as_string(tag));
        break;
      case ApiClipRequestField::Folder: request.folder = optional_string(value); break;
      case ApiClipRequestField::Metadata:
        // Null leaves metadata unset, while {} gives a record that is present with its fields
        // empty.
        if (!value.is_null()) request.metadata = read_metadata_input(value);
        break;
      case ApiClipRequestField::Capture:
        request.capture = read_capture(value);
        has_capture = true;
        break;
    }
  }
  if (!has_url) throw ParseError("missing field `url`", &v, Anchor::kValueEnd);
  if (!has_capture) throw ParseError("missing field `capture`", &v, Anchor::kValueEnd);
  return request;
}

}  // namespace

std::expected<ApiClipRequestField, std::string> match_api_clip_request_key(std::string_view key) {
  if (key == "url") return ApiClipRequestField::Url;
  if (key == "title") return ApiClipRequestField::Title;
  if (key == "tags") return ApiClipRequestField::Tags;
  if (key == "folder") return ApiClipRequestField::Folder;
  if (key == "metadata") return ApiClipRequestField::Metadata;
  if (key == "capture") return ApiClipRequestField::Capture;
  return std::unexpected(fmt::format("unknown field `{}`, expected one of {}", key, kRequestKeys));
}

// Keys are matched exactly: publishedAt fills published_at, while a key spelled published_at is
// skipped like an unknown one.
WebClipMetadataInput read_metadata_input(const Json& v) {
  require_object(v, "WebClipMetadataInput");
  WebClipMetadataInput m;
  for (const auto& [key, value] : v.items()) {
    if (key == "author") {
      m.author = optional_string(value);
    } else if (key == "publishedAt") {
      m.published_at = optional_string(value);
    } else if (key == "description") {
      m.description = optional_string(value);
    } else if (key == "siteName") {
      m.site_name = optional_string(value);
    } else if (key == "captureMode") {
      m.capture_mode = optional_string(value);
    }
  }
  return m;
}

std::expected<ApiClipRequest, std::string> read_api_clip_request(std::string_view body) {
  try {
    // doc is gone by the time the handler runs, so the handler uses only the exception's text,
    // copied because it dies with the exception.
    const json::Document doc = json::parse_document(body);
    return doc.read([](const Json& v) { return read_request(v); });
  } catch (const ParseError& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace quillora::clip
