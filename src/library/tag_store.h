// The tag catalogue and note tag assignment, rows and portable tag files
// together. Each change bootstraps the library's metadata, then runs in one
// transaction on the given writer connection; its file writes are finished
// after COMMIT and put back when it does not commit. The caller holds the
// writer (and whatever guard keeps a sync round out). Failures throw
// note_repository::RepositoryError (validation, conflict, io) or db::DbError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/tags.h"

namespace quillora::tag_store {

// A name or colour the tag rules refuse, or a name another tag holds, is refused.
db::Tag create_tag(db::Connection& conn, const std::filesystem::path& root, const std::string& name,
                   const std::string& color);
void update_tag(db::Connection& conn, const std::filesystem::path& root, std::int64_t id, const std::string& name,
                const std::string& color);
void delete_tag(db::Connection& conn, const std::filesystem::path& root, std::int64_t id);
// Replaces the note's tags (at most the library's per-note limit).
void set_note_tags(db::Connection& conn, const std::filesystem::path& root, const std::string& note_id,
                   const std::vector<std::int64_t>& tag_ids);
void add_note_tag(db::Connection& conn, const std::filesystem::path& root, const std::string& note_id,
                  std::int64_t tag_id);
void remove_note_tag(db::Connection& conn, const std::filesystem::path& root, const std::string& note_id,
                     std::int64_t tag_id);
// Moves the source's assignments to the target and deletes the source; the
// target must exist. The same tag twice changes nothing.
void merge_tags(db::Connection& conn, const std::filesystem::path& root, std::int64_t source, std::int64_t target);

// Reads the tag files below `folder` back into the tables in one
// transaction; true when a row changed.
bool reconcile_tag_files(db::Connection& conn, const std::filesystem::path& folder);

}  // namespace quillora::tag_store
