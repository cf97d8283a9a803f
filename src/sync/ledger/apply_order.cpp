/*
 * Sorts a round's paths into stages 0 to 4 and checks the stored baseline rows that the staging
 * relies on. sort_paths_for_apply asks file_apply_stage for each path's number, and only note tag
 * sidecars need the baselines, heads, intents and disk to settle theirs.
 */
#include "sync/ledger/apply_order.h"

#include <algorithm>

#include "core/json.h"
#include "library/library_metadata.h"
#include "library/own_names.h"

namespace quillora::sync::ledger {

bool is_note_tag_sidecar_name(std::string_view name) {
  return own_names::classify(name) == own_names::Kind::tag_sidecar;
}

Result<BaselineMap> collect_target_baselines(const std::vector<BaselineRow>& rows) {
  BaselineMap map;
  for (const auto& row : rows) {
    try {
      // The heads are parsed only to validate them; the map keeps just last_hash, and a later row
      // for the same path replaces an earlier one.
      const Json heads = json::parse_strict(row.heads);
      if (!heads.is_array()) throw json::invalid_type(heads, "a sequence");
      for (const auto& head : heads)
        if (!head.is_string()) throw json::invalid_type(head, "a string");
    } catch (const json::ParseError& e) {
      return std::unexpected(e.description());
    }
    map.insert_or_assign(row.rel_path, row.last_hash);
  }
  return map;
}

std::uint32_t file_apply_stage(const StageContext& ctx, const std::string& rel) {
  // The suffix is tested first, so a ".md" file inside the tag folder is still stage 0.
  if (rel.ends_with(".md")) return 0;
  if (rel.starts_with(kTagFolderPrefix)) return 1;
  const auto slash = rel.rfind('/');
  const std::string_view final_component =
      slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
  if (!is_note_tag_sidecar_name(final_component)) return 2;

  const auto local = ctx.local.find(rel);
  const auto base = ctx.baselines.find(rel);
  const auto heads = ctx.heads.find(rel);
  bool remote_changed = false;
  if (base != ctx.baselines.end() && heads != ctx.heads.end()) {
    const auto& last = base->second;
    // Unchanged means absent both then and now, or present with the same hash.
    const bool local_unchanged = (!last && local == ctx.local.end()) ||
                                 (last && local != ctx.local.end() && *last == local->second);
    if (local_unchanged) {
      // Head ids looked up here must exist in ctx.events, since at() throws std::out_of_range
      // otherwise. A result that is neither NoDistinctValue nor a hash leaves remote_changed
      // false.
      const auto v =
          library::single_distinct_value(heads->second, [&](const std::string& id) { return ctx.events.at(id).hash; });
      if (std::holds_alternative<library::NoDistinctValue>(v))
        remote_changed = last.has_value();
      else if (const auto* h = std::get_if<std::string>(&v))
        remote_changed = !last || *last != *h;
    }
  }
  const auto intent = ctx.intents.find(rel);
  if (remote_changed ||
      (intent != ctx.intents.end() && (intent->second.operation == "delete" || intent->second.operation == "restore")))
    return 3;
  if (local == ctx.local.end()) return 3;
  return library_metadata::read_note_file(ctx.root / rel, heads != ctx.heads.end()) ? 4 : 3;
}

void sort_paths_for_apply(std::vector<std::string>& paths, const StageContext& ctx) {
  std::vector<std::pair<std::uint32_t, std::string>> staged;
  staged.reserve(paths.size());
  // std::move is only a cast, so file_apply_stage still reads the intact string before the pair
  // takes it over. Staging up front also keeps file reads out of the sort.
  for (auto& p : paths) staged.emplace_back(file_apply_stage(ctx, p), std::move(p));
  // Pairs compare by stage, then path: "b.md" (0) comes before "a.png" (2).
  std::stable_sort(staged.begin(), staged.end());
  paths.clear();
  for (auto& [stage, p] : staged) paths.push_back(std::move(p));
}

}  // namespace quillora::sync::ledger
