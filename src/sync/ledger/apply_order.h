// The order in which a round applies its paths: Markdown notes, then tag
// definitions, then other files, then note tag sidecars, the locally
// generated sidecars last; within a stage by path bytes.
//
// file_apply_stage reads at most one local sidecar (its origin) and writes
// nothing. The heads' value of a path comes from single_distinct_value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "library/sync_intents.h"
#include "sync/engine/sync_paths.h"
#include "sync/ledger/change.h"
#include "sync/ledger/change_graph.h"
#include "sync/ledger/conflicts.h"
#include "sync/ledger/file_sync.h"
#include "sync/ledger/intents.h"

namespace quillora::sync::ledger {

inline constexpr std::string_view kTagFolderPrefix = "_quillora_library/tags/";

// "_quillora_tags_" + 64 hex digits of either case + ".json".
bool is_note_tag_sidecar_name(std::string_view final_component);

struct StageContext {
  const BaselineMap& baselines;
  const engine::LocalSnapshot& local;
  const HeadMap& heads;
  const EventSet& events;
  const std::map<std::string, LocalIntent>& intents;
  std::filesystem::path root;
};

// The baseline map of the stored rows. Every row's heads must be a JSON array
// of texts; the first that is not fails the whole map with the parser's text.
Result<BaselineMap> collect_target_baselines(const std::vector<BaselineRow>& rows);

std::uint32_t file_apply_stage(const StageContext& ctx, const std::string& rel);
void sort_paths_for_apply(std::vector<std::string>& paths, const StageContext& ctx);

}  // namespace quillora::sync::ledger
