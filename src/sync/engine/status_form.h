// The sync status form: the JSON value the status command returns for a
// ledger target, and the counter reads of the legacy status block.
//
// sync_target_status_json writes every object of the status, the nested
// "migration" and "round_progress" included, with its keys in byte order;
// absent values are null, never left out. query_count never fails: a missing
// table or a broken query counts 0.
//
// decode_note_link_rows turns the raw rows of the Outlook notes link table
// into links; one damaged stored remote copy fails the whole load.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "db/connection.h"
#include "sync/ledger/status.h"
#include "sync/outlook_notes/store.h"

namespace quillora::sync::engine {

Json sync_target_status_json(const ledger::SyncTargetStatus& status);

// The first row's first column as a count: 0 when it is 0 or negative, when
// there is no row, and when preparing or reading fails.
std::uint64_t query_count(db::Connection& conn, std::string_view sql);

// One row of "SELECT local_id,path,remote_id,baseline,remote_json FROM outlook_notes_links".
struct NoteLinkRow {
  std::string local_id;
  std::string path;
  std::optional<std::string> remote_id;
  std::string baseline;
  std::optional<std::string> remote_json;
};
// The links in row order, each remote copy read from its stored text (none
// when NULL); kLinksCorrupt and no link when any stored text does not read.
std::expected<std::vector<outlook_notes::NoteLink>, std::string> decode_note_link_rows(std::vector<NoteLinkRow> rows);
// One stored remote copy read back; kLinksCorrupt when it does not read.
std::expected<cloud_office::OutlookNote, std::string> decode_stored_remote(std::string_view text);

}  // namespace quillora::sync::engine
