// The round's side of the local intent journal, and the one-time binding of
// legacy tombstones to intents.
//
// load_unacked_intents reads the folder's intents the target has not
// acknowledged, in id order; ack_intent acknowledges one (twice is harmless).
// bind_legacy_tombstones runs once per notes-folder key: each unsynced
// deleted_log tombstone that a trash entry of this folder explains, and whose
// path has no intent yet, becomes a "delete" intent, all in one transaction
// with the binding row. Each call holds the writer mutex for its whole work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sync/engine/round_context.h"
#include "sync/ledger/ledger_db.h"

namespace quillora::sync::ledger {

struct LocalIntent {
  std::int64_t id = 0;
  std::string rel_path;
  std::string operation;  // "delete", "restore" or "write"
  std::string content_hash;
  bool operator==(const LocalIntent&) const = default;
};

Result<std::vector<LocalIntent>> load_unacked_intents(const RoundContext& ctx, const std::filesystem::path& root,
                                                      std::string_view target_id);
Result<void> ack_intent(const RoundContext& ctx, std::string_view target_id, std::int64_t intent_id);

// rel_path -> newest intent of the list.
std::map<std::string, LocalIntent> newest_intents(const std::vector<LocalIntent>& intents);

Result<void> bind_legacy_tombstones(const RoundContext& ctx, const std::filesystem::path& root);

}  // namespace quillora::sync::ledger
