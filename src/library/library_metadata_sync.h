// Processing class of a changed path in a ledger round: notes (0), tag files
// (1), other files (2), sidecars (3) and generated sidecars with a recorded
// last synced hash and no remote-only change (4). Reads at most one sidecar.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillora::library_metadata {

// What a ledger round hands over; the lookups are the ledger's own tables.
struct SyncLedgerView {
  std::string tag_file_prefix = "_quillora_library/tags/";
  // rel path -> local content hash (nullopt: no content)
  std::map<std::string, std::optional<std::string>> local_entries;
  std::map<std::string, std::string> last_synced_hash;
  std::map<std::string, std::vector<std::string>> remote_change_ids;
  // change id -> content hash (nullopt: a deletion)
  std::map<std::string, std::optional<std::string>> changes;
  std::map<std::string, std::string> pending_intent_operation;
  std::filesystem::path root;
};

std::pair<int, std::string> sync_path_class(const SyncLedgerView& view, const std::string& path);

}  // namespace quillora::library_metadata
