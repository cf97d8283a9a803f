/*
 * Converts link suggestions and apply results to and from JSON, and computes the fingerprint of a
 * note text. Suggestions go both ways and read back through a strict record reader, while the
 * result types are only written. The to_json overloads are what lets Json be built directly from
 * these structs, as LinkApplyResult does for its nested lists.
 */
#include "ai/links/suggestion.h"

#include <array>

#include "ai/links/records.h"
#include "core/hash.h"

namespace quillora::ai::links {

namespace {
// suggestion_from_json reads by index into this list, so a key moved here must move there too. The
// 10 passed to the reader makes all but the last key, relation, required.
constexpr std::array<std::string_view, 11> kKeys = {
    "id",     "source_path",     "source_title",    "target_path", "target_title", "reason",
    "source_evidence", "target_evidence", "source_hash", "target_hash", "relation"};
}

void to_json(Json& j, const LinkSuggestion& s) {
  j = Json::object();
  j["id"] = s.id;
  j["source_path"] = s.source_path;
  j["source_title"] = s.source_title;
  j["target_path"] = s.target_path;
  j["target_title"] = s.target_title;
  j["reason"] = s.reason;
  j["source_evidence"] = s.source_evidence;
  j["target_evidence"] = s.target_evidence;
  j["source_hash"] = s.source_hash;
  j["target_hash"] = s.target_hash;
  j["relation"] = s.relation;
}

LinkSuggestion suggestion_from_json(const Json& j) {
  RecordReader r(j, "LinkSuggestion", std::span<const std::string_view>(kKeys), 10);
  LinkSuggestion s;
  s.id = r.string(0);
  s.source_path = r.string(1);
  s.source_title = r.string(2);
  s.target_path = r.string(3);
  s.target_title = r.string(4);
  s.reason = r.string(5);
  s.source_evidence = r.string(6);
  s.target_evidence = r.string(7);
  s.source_hash = r.string(8);
  s.target_hash = r.string(9);
  s.relation = r.optional_string(10).value_or("");
  return s;
}

void to_json(Json& j, const UpdatedNote& n) { j = Json{{"file_path", n.file_path}, {"content", n.content}}; }
void to_json(Json& j, const LinkFailure& f) { j = Json{{"file_path", f.file_path}, {"reason", f.reason}}; }

void to_json(Json& j, const LinkApplyResult& r) {
  j = Json::object();
  // A missing undo id is written as null, so the key is present either way.
  j["undo_id"] = r.undo_id ? Json(*r.undo_id) : Json(nullptr);
  j["changed_paths"] = r.changed_paths;
  Json notes = Json::array();
  for (const auto& n : r.updated_notes) notes.push_back(Json(n));
  j["updated_notes"] = std::move(notes);
  j["link_count"] = r.link_count;
  Json failures = Json::array();
  for (const auto& f : r.failures) failures.push_back(Json(f));
  j["failures"] = std::move(failures);
}

std::string fingerprint(std::string_view text) { return hash::sha256_hex(text); }

}  // namespace quillora::ai::links
