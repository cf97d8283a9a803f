// Bringing the command line's index up to date with a whole notes folder,
// and counting what such a pass would leave.
//
// The pass walks the folder (handover/markdown_walk.h) while the command
// line's database (handover/cli_database.h) opens, reads only files whose
// stored fingerprint (size and modification time) is stale, and drops the
// rows of files gone from the disk. No lock is taken; the database's own
// locking orders writes from several processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "db/connection.h"

namespace quillora::handover {

// A verb's read of the database, run while the folder is walked.
using FolderPassRead = std::function<void(db::Connection&)>;
// Fails only when the database stays locked by another program past the busy
// time-out (a DbError); files that cannot be read or indexed are passed over.
// `meanwhile` reads the database while the folder is walked; the result is
// true when it ran and the pass then wrote nothing, so that what it read is
// what a read after the pass would give.
bool index_notes_folder(const std::filesystem::path& folder, const FolderPassRead& meanwhile = {});

// The Markdown files count_markdown_files counts, and the active note rows
// less those of files gone from under the folder (what a folder pass would
// leave), without a write.
struct FolderCounts {
  std::uint64_t markdown_files = 0;
  std::int64_t indexed_notes = 0;
};
FolderCounts count_folder_notes(db::Connection& conn, const std::filesystem::path& folder);

}  // namespace quillora::handover
