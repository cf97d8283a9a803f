/*
 * Collects the counters and failures of a round and converts them to and from JSON. Error texts
 * and their kinds sit in two parallel lists; the kind list may be shorter, so a kind is read
 * through a lookup that falls back to kOther. The JSON carries the texts only.
 */
#include "sync/sync_result.h"

namespace quillora::sync {

SyncResult SyncResult::from_error(StoreError error) {
  SyncResult result;
  result.add_error(std::move(error));
  return result;
}

void SyncResult::add_error(StoreError error) {
  // Pads for texts pushed straight into errors: with two texts and no kinds, two kOther go in
  // first, so the new kind lands at index 2 beside its text.
  kinds.resize(errors.size(), StoreErrorKind::kOther);
  errors.push_back(std::move(error.text));
  kinds.push_back(error.kind);
}

StoreErrorKind SyncResult::kind_of(std::size_t index) const {
  return index < kinds.size() ? kinds[index] : StoreErrorKind::kOther;
}

bool SyncResult::has_kind(StoreErrorKind kind) const {
  // Walks errors, not kinds, so a text without a kind is found as kOther.
  for (std::size_t i = 0; i < errors.size(); ++i)
    if (kind_of(i) == kind) return true;
  return false;
}

bool SyncResult::operator==(const SyncResult& other) const {
  return uploaded == other.uploaded && downloaded == other.downloaded && conflicts == other.conflicts &&
         skipped == other.skipped && deleted_remote == other.deleted_remote && errors == other.errors;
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
  // kinds stays empty, so kind_of gives kOther for each text read.
  for (const Json& text : errors) result.errors.push_back(json::as_string(text));
  return result;
}

}  // namespace quillora::sync
