// LinkSuggestion, one proposed link from a source note to a target note, and
// the per-note records of apply and undo results (UpdatedNote, LinkFailure,
// LinkApplyResult). Suggestions are written with their eleven keys in order
// and read strictly: ten required string keys, `relation` optional (empty),
// unknown keys skipped, a repeated key or a non-string value refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quillora::ai::links {

struct LinkSuggestion {
  std::string id;
  std::string source_path;
  std::string source_title;
  std::string target_path;
  std::string target_title;
  std::string reason;
  std::string source_evidence;
  std::string target_evidence;
  std::string source_hash;
  std::string target_hash;
  std::string relation;
  bool operator==(const LinkSuggestion&) const = default;
};

void to_json(Json& j, const LinkSuggestion& s);
// Throws json::ParseError.
LinkSuggestion suggestion_from_json(const Json& j);

struct UpdatedNote {
  std::string file_path;
  std::string content;
};
struct LinkFailure {
  std::string file_path;
  std::string reason;
};

struct LinkApplyResult {
  std::optional<std::string> undo_id;
  std::vector<std::string> changed_paths;
  std::vector<UpdatedNote> updated_notes;
  std::uint64_t link_count = 0;
  std::vector<LinkFailure> failures;
};

void to_json(Json& j, const UpdatedNote& n);
void to_json(Json& j, const LinkFailure& f);
void to_json(Json& j, const LinkApplyResult& r);

// Lower-case hex SHA-256 of the text's bytes: the fingerprint of a note text.
std::string fingerprint(std::string_view text);

}  // namespace quillora::ai::links
