// Daily counts of the notes root in knowledge_snapshots, one row per UTC
// day (a later snapshot of the day replaces the counts and keeps the row's
// id and created_at), and the growth trend of the last days, oldest first.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/database.h"

namespace quillora::ai::knowledge {

struct KnowledgeSnapshot {
  std::string snapshot_date;
  std::uint32_t total_notes = 0;
  std::uint64_t total_words = 0;
  std::uint32_t linked_notes = 0;
  std::uint32_t tagged_notes = 0;
};
void to_json(Json& j, const KnowledgeSnapshot& s);

// The folder's counts (date and tagged notes left empty).
KnowledgeSnapshot count_snapshot_notes(const std::filesystem::path& dir);
// "%Y-%m-%d" of the moment in UTC.
std::string utc_date(std::time_t moment);

// Counts the tags, stores the day's row; throws "记录快照失败: …" when the
// upsert fails.
KnowledgeSnapshot record_snapshot(db::ConnectionCell& writer, KnowledgeSnapshot counts, std::time_t now);
std::vector<KnowledgeSnapshot> growth_trend(db::ConnectionCell& writer, std::uint32_t days);

}  // namespace quillora::ai::knowledge
