// The front end's commands over the note index: note metadata and ordering,
// search, backlinks and the link graph, and the tag reads.
//
// Every command locks one connection of DbState for its whole body (the
// reads of the tag catalogue the reader, everything else the writer), reads
// no note file and takes no local operation lock; notes are addressed by id.
// A failed statement answers "<step>: <database text>".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "db/listings.h"
#include "bridge/command.h"

namespace quillora::commands {

// The strict reader of a note metadata record from the page: an object with
// the snake_case keys (ai_summary optional) or an array of all nine values.
// Throws quillora::Error naming the failing field.
db::NoteMeta note_meta_from_json(const Json& value);

std::vector<bridge::CommandEntry> db_commands();
// The tag mutations (db_commands_tags.cpp): local operation guard, writer,
// rows and portable tag files changed together.
std::vector<bridge::CommandEntry> db_tag_commands();
// Trash listing, sync log and AI conversation history (db_commands_history.cpp).
std::vector<bridge::CommandEntry> db_history_commands();
// Reopening, rebuilding and revealing the database (db_commands_maintenance.cpp).
std::vector<bridge::CommandEntry> db_maintenance_commands();
// The table view of notes (db_commands_view.cpp).
std::vector<bridge::CommandEntry> db_view_commands();
// Sync conflict listing and resolution (db_commands_conflicts.cpp).
std::vector<bridge::CommandEntry> db_conflict_commands();

}  // namespace quillora::commands
