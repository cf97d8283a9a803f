// The fingerprints of indexed files (note_index_state): what a file was like
// when it was last indexed, so that a scan can pass over a file that has not
// changed since.
//
// Runs on a connection its caller has locked and never begins or ends a
// transaction; recording needs the writer connection. A file is looked at
// with stat only; its content is hashed by the caller or from the bytes
// given. Failures of the statements come back as DbError.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/connection.h"

namespace quillora::db::queries {

// The version of the indexing rules a fingerprint was written under; one of
// another version is never current and its note is indexed again (3: the
// wiki-link grammar of core/wiki_links).
inline constexpr int kIndexVersion = 3;

// (root key, relative path) of a file under a notes root, or none when the
// file does not lie under it (ASCII case ignored on the root prefix).
std::optional<std::pair<std::string, std::string>> index_state_key(
    const std::filesystem::path& root, const std::filesystem::path& file);
// Records size, modification time, SHA-256 of content and kIndexVersion.
// A file that cannot be stat'ed or lies outside the root records nothing.
void record_index_state(Connection& conn, const std::filesystem::path& root,
                        const std::filesystem::path& file, std::string_view content);
// The same with the content's SHA-256 (lower-case hex) already made.
void record_index_state_hash(Connection& conn, const std::filesystem::path& root,
                             const std::filesystem::path& file, const std::string& hash);
// True when the stored size, time and version match the file as it is now.
bool index_state_current(Connection& conn, const std::filesystem::path& root,
                         const std::filesystem::path& file);

}  // namespace quillora::db::queries
