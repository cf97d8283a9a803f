/*
 * Turns a set of events into one JSON array text and back, and keeps one digest string per target
 * in a small database table. Building and parsing share the same byte limit, so a text that was
 * built is not refused for its size when parsed. Parsing decodes every element first and only then
 * validates the records and matches their recomputed ids against the listing.
 */
#include "sync/ledger/history_cache.h"

#include "sync/ledger/change_graph.h"

namespace quillora::sync::ledger {

Result<std::string> build_history_cache(const EventSet& events) {
  // The heads themselves are not used. The call is made for its error, so a history it refuses is
  // not written out.
  if (auto heads = compute_change_heads(events); !heads) return std::unexpected(heads.error());
  std::string out = "[";
  bool first = true;
  for (const auto& [id, change] : events) {
    if (!first) out.push_back(',');
    first = false;
    out += canonical_change_json(change);
    if (out.size() > kMaxHistoryCacheBytes) return std::unexpected(std::string(kHistoryCacheTooLarge));
  }
  out.push_back(']');
  // The bracket can cross the limit: records that fill exactly 33554432 bytes pass the check in
  // the loop, and the bracket makes 33554433.
  if (out.size() > kMaxHistoryCacheBytes) return std::unexpected(std::string(kHistoryCacheTooLarge));
  return out;
}

Result<EventSet> parse_history_cache(std::string_view bytes, const std::set<std::string>& listed_ids) {
  if (bytes.size() > kMaxHistoryCacheBytes) return std::unexpected(std::string(kHistoryCacheTooLarge));
  std::vector<Change> records;
  try {
    const Json doc = json::parse_strict(bytes);
    if (!doc.is_array()) return std::unexpected(std::string(kHistoryCacheInvalid));
    if (doc.size() > kMaxHistoryCacheRecords) return std::unexpected(std::string(kHistoryCacheTooMany));
    records.reserve(doc.size());
    for (const auto& element : doc) records.push_back(change_from_json(element));
  } catch (const json::ParseError&) {
    return std::unexpected(std::string(kHistoryCacheInvalid));
  }
  EventSet events;
  for (auto& change : records) {
    if (auto bad = validate_change(change)) return std::unexpected(*bad);
    // The id is computed before the change is moved into the map. Records with equal ids collapse
    // into one entry.
    std::string id = change_event_id(change);
    if (listed_ids.contains(id)) events.insert_or_assign(std::move(id), std::move(change));
  }
  return events;
}

namespace {
constexpr const char* kCreatePackTable =
    "CREATE TABLE IF NOT EXISTS sync_history_pack_cache(target_id TEXT PRIMARY KEY,digest TEXT NOT NULL)";
}

Result<std::optional<std::string>> load_history_pack_digest(const RoundContext& ctx, std::string_view target_id) {
  return with_writer(ctx, [&](db::Connection& conn) -> std::optional<std::string> {
    // store_history_pack_digest does not create the table itself, so it relies on this batch, or
    // another creator, having run on the database first.
    conn.execute_batch(kCreatePackTable);
    auto st = conn.prepare_cached("SELECT digest FROM sync_history_pack_cache WHERE target_id=?1");
    st->bind(1, std::string(target_id));
    if (!st->executeStep()) return std::nullopt;
    return db::column_text(*st, 0);
  });
}

Result<void> store_history_pack_digest(const RoundContext& ctx, std::string_view target_id, std::string_view digest) {
  return with_writer(ctx, [&](db::Connection& conn) {
    auto st = conn.prepare_cached("INSERT OR REPLACE INTO sync_history_pack_cache(target_id,digest) VALUES (?1,?2)");
    st->bind(1, std::string(target_id));
    st->bind(2, std::string(digest));
    st->exec();
  });
}

}  // namespace quillora::sync::ledger
