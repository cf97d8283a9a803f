// SyncResult: the outcome of one sync round, returned by the sync commands and
// sent with "quillora-sync-finished".
//
// A round never fails as a whole: errors lists the failure texts in the order
// they arose, and an empty list means the round completed (for a legacy round:
// and committed its remote metadata). A round that ends with a text instead of
// a result is reported as from_error(text): every counter 0, that one error.
// The JSON form is one object with the keys in declaration order; from_json
// reads it strictly (every key required, counters as unsigned integers).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"

namespace quillora::sync {

struct SyncResult {
  std::uint32_t uploaded = 0;
  std::uint32_t downloaded = 0;
  std::uint32_t conflicts = 0;
  std::uint32_t skipped = 0;
  std::uint32_t deleted_remote = 0;
  std::vector<std::string> errors;

  static SyncResult from_error(std::string text);
  bool operator==(const SyncResult&) const = default;
};

void to_json(Json& json, const SyncResult& result);
// Throws json::ParseError.
SyncResult sync_result_from_json(const Json& json);

}  // namespace quillora::sync
