/*
 * Converts stored sync state into the forms the status command and the notes link loader use.
 * Failures become values: a count turns into 0, a damaged remote copy into an error text.
 */
#include "sync/engine/status_form.h"

#include <string>

namespace quillora::sync::engine {

Json sync_target_status_json(const ledger::SyncTargetStatus& status) {
  return json::sort_members(Json(status));
}

std::uint64_t query_count(db::Connection& conn, std::string_view sql) {
  try {
    auto stmt = conn.prepare_cached(std::string(sql));
    if (!stmt->executeStep()) return 0;
    // Clamped before the cast, since -3 as an unsigned 64-bit number would read as
    // 18446744073709551613.
    const std::int64_t value = stmt->getColumn(0).getInt64();
    return value > 0 ? static_cast<std::uint64_t>(value) : 0;
  } catch (...) {
    return 0;
  }
}

std::expected<std::vector<outlook_notes::NoteLink>, std::string> decode_note_link_rows(std::vector<NoteLinkRow> rows) {
  std::vector<outlook_notes::NoteLink> links;
  links.reserve(rows.size());
  for (NoteLinkRow& row : rows) {
    // Filled by position: baseline comes before remote_id here, the reverse of their order in
    // NoteLinkRow.
    outlook_notes::NoteLink link{std::move(row.local_id), std::move(row.path), std::move(row.baseline),
                                 std::move(row.remote_id), std::nullopt};
    if (row.remote_json) {
      auto remote = decode_stored_remote(*row.remote_json);
      if (!remote) return std::unexpected(remote.error());
      link.remote = std::move(*remote);
    }
    links.push_back(std::move(link));
  }
  return links;
}

std::expected<cloud_office::OutlookNote, std::string> decode_stored_remote(std::string_view text) {
  try {
    return cloud_office::read_outlook_note_text(text);
  } catch (const std::exception&) {
    // The reader's own message is dropped, so callers see one fixed text.
    return std::unexpected(std::string(outlook_notes::kLinksCorrupt));
  }
}

}  // namespace quillora::sync::engine
