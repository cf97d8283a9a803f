#include "sync/sync_result.h"

namespace quillora::sync {

SyncResult SyncResult::from_error(std::string text) {
  SyncResult result;
  result.errors.push_back(std::move(text));
  return result;
}

void to_json(Json& json, const SyncResult& result) {
  json = Json{{"uploaded", result.uploaded},       {"downloaded", result.downloaded},
              {"conflicts", result.conflicts},     {"skipped", result.skipped},
              {"deleted_remote", result.deleted_remote}, {"errors", result.errors}};
}

SyncResult sync_result_from_json(const Json& json) {
  json::require_record(json, "SyncResult", 6, 6);
  auto field = [&](std::size_t index, std::string_view name) -> const Json& {
    const Json* value = json::record_field(json, index, name);
    if (value == nullptr) throw json::ParseError("missing field `" + std::string(name) + "`");
    return *value;
  };
  SyncResult result;
  result.uploaded = json::as_u32(field(0, "uploaded"));
  result.downloaded = json::as_u32(field(1, "downloaded"));
  result.conflicts = json::as_u32(field(2, "conflicts"));
  result.skipped = json::as_u32(field(3, "skipped"));
  result.deleted_remote = json::as_u32(field(4, "deleted_remote"));
  const Json& errors = field(5, "errors");
  if (!errors.is_array()) throw json::invalid_type(errors, "a sequence");
  for (const Json& text : errors) result.errors.push_back(json::as_string(text));
  return result;
}

}  // namespace quillora::sync
