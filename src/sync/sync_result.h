// SyncResult: the outcome of one sync round, returned by the sync commands and
// sent with "quillora-sync-finished".
//
// A round never fails as a whole: errors lists the failure texts in the order
// they arose, and an empty list means the round completed (for a legacy round:
// and committed its remote metadata). A round that ends with a text instead of
// a result is reported as from_error(text): every counter 0, that one error.
// kinds holds the kind of each error (store_errors.h), which is what the
// watcher, the Baidu retry and the round's own bookkeeping decide by; an
// error without a kind (beyond the list) is kOther. The JSON form is one
// object with the keys of the counters and the errors in declaration order,
// without the kinds; from_json reads it strictly (every key required,
// counters as unsigned integers) and gives every error kOther.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "sync/store_errors.h"

namespace quillora::sync {

struct SyncResult {
  std::uint32_t uploaded = 0;
  std::uint32_t downloaded = 0;
  std::uint32_t conflicts = 0;
  std::uint32_t skipped = 0;
  std::uint32_t deleted_remote = 0;
  std::vector<std::string> errors;
  std::vector<StoreErrorKind> kinds{};

  static SyncResult from_error(StoreError error);
  void add_error(StoreError error);
  StoreErrorKind kind_of(std::size_t index) const;
  bool has_kind(StoreErrorKind kind) const;
  // Equal counters and error texts; the kinds are not compared.
  bool operator==(const SyncResult& other) const;
};

void to_json(Json& json, const SyncResult& result);
// Throws json::ParseError.
SyncResult sync_result_from_json(const Json& json);

}  // namespace quillora::sync
