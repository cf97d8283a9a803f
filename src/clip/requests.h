// The clip request records: ApiClipRequest (the body of a clip sent by the
// browser extension), ApiClipCapture, CaptureKind and WebClipMetadataInput.
//
// read_api_clip_request reads one JSON object strictly: no trailing text, no
// repeated key, at most 127 levels, only the record's own keys (metadata
// skips unknown ones), each value of its type, null only where a field
// allows it. Faults are described with " at line L column C". The array
// forms of the records and object-form kinds are refused.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quillora::clip {

enum class CaptureKind { Article, Selection, Url };

struct WebClipMetadataInput {
  std::optional<std::string> author;
  std::optional<std::string> published_at;
  std::optional<std::string> description;
  std::optional<std::string> site_name;
  std::optional<std::string> capture_mode;
};

struct ApiClipCapture {
  CaptureKind kind = CaptureKind::Url;
  std::optional<std::string> markdown;
  std::optional<std::string> text;
};

struct ApiClipRequest {
  std::string url;
  std::optional<std::string> title;
  std::vector<std::string> tags;
  std::optional<std::string> folder;
  std::optional<WebClipMetadataInput> metadata;
  ApiClipCapture capture;
};

enum class ApiClipRequestField { Url, Title, Tags, Folder, Metadata, Capture };

// The field a key of an ApiClipRequest fills, or the "unknown field" text.
std::expected<ApiClipRequestField, std::string> match_api_clip_request_key(std::string_view key);

// The record, or the fault description with its position.
std::expected<ApiClipRequest, std::string> read_api_clip_request(std::string_view body);

// A WebClipMetadataInput from a JSON object (unknown keys skipped); throws
// json::ParseError for another type or a non-string, non-null field.
WebClipMetadataInput read_metadata_input(const Json& value);

}  // namespace quillora::clip
