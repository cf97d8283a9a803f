// Taking over one path of a folder synced under the legacy manifest protocol.
//
// A legacy file and its recorded deletion become at most two changes with
// fixed nonces, so every device that takes over the same legacy state makes
// the same records with the same ids. Changes already in the event map are not
// published again; a checkpoint lets a later attempt skip a path whose listing
// fingerprint has not changed without downloading it. Only a Baidu netdisk
// target may take a path's hash from an earlier legacy event whose object is
// listed with the same fingerprint.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sync/engine/round_context.h"
#include "sync/ledger/change.h"
#include "sync/local_operation.h"
#include "sync/remote.h"

namespace quillora::sync::ledger {

struct LegacyCheckpoint {
  std::string snapshot{};
  std::string fingerprint;
  std::vector<std::string> event_ids;
};

using LegacyListing = std::map<std::string, remote::RemoteEntry>;
using LegacyCheckpoints = std::map<std::string, LegacyCheckpoint>;
using LegacyEventLists = std::map<std::string, std::vector<Change>>;

// One migration attempt's working data.
struct LegacyWork {
  const RoundContext& ctx;
  const remote::RemoteBackend& backend;
  local_operation::RoundFrame* frame = nullptr;
  std::string target_id;
  std::filesystem::path root;  // the round's canonical notes folder
  bool baidu = false;

  std::string snapshot{};
  std::map<std::string, std::string> deletions{};  // path -> deletion hash, possibly empty
  LegacyListing listing{};
  LegacyCheckpoints checkpoints{};
  LegacyEventLists legacy_events{};
  std::set<std::string> ledger_paths{};
  std::map<std::string, remote::RemoteEntry> objects{};  // content hash -> entry
  std::uint32_t completed = 0;
  std::uint32_t total = 0;
};

std::vector<Change> build_legacy_changes(std::string_view rel, const std::optional<std::string>& hash,
                                         const std::optional<std::string>& deletion);

bool needs_object_listing(const LegacyListing& listing, const LegacyCheckpoints& checkpoints,
                          const LegacyEventLists& legacy_events);
bool object_matches_legacy_file(bool baidu, const remote::RemoteEntry* legacy, const remote::RemoteEntry* object);

Result<void> import_legacy_path(const std::string& rel, LegacyWork& work, EventSet& events);

}  // namespace quillora::sync::ledger
