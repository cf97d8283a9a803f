// The index refresh after sync wrote a file into the notes folder.
//
// index_synced_file brings the database in line with that one file: a note
// (extension exactly "md", as the library scan and the note commands have it)
// gets its row, links and sidecar tags in one transaction; any other file is
// offered to the portable tag import, which acts on tag files and sidecars
// and accepts everything else unchanged. It never removes a row. It holds the
// writer connection's mutex for its whole run (file read included), so the
// caller must not hold it. A missing database state is success with no
// effect; without a trusted notes root a note is indexed without tags and any
// other file is left alone. Failures throw quillora::Error: the read text, the
// database's text, or the import's "message [kind]"; nothing of the call
// remains in the database then.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "sync/engine/round_context.h"

namespace quillora::db {
class Connection;
}

namespace quillora::sync::engine {

inline constexpr std::string_view kReadSyncedNoteFailed = "读取同步笔记失败: ";

// The landed note rule: a name with an extension that is exactly "md".
bool is_markdown_note(const std::filesystem::path& path);

// kUnflushed: the commit waits for the caller's next flushed commit to reach
// the disk (db::UnflushedCommits), for a round that flushes in batches.
enum class IndexCommit { kFlushed, kUnflushed };

void index_synced_file(const RoundContext& ctx, const std::filesystem::path& path,
                       IndexCommit commit = IndexCommit::kFlushed);

// The rows index_synced_file writes, on conn inside the caller's transaction,
// with the trusted notes root the caller read; the caller holds the writer's
// mutex. Throws as index_synced_file does.
void write_synced_file_rows(db::Connection& conn, const std::optional<std::filesystem::path>& root,
                            const std::filesystem::path& path);

}  // namespace quillora::sync::engine
