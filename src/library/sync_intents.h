// Local intents: what the notes library tells the sync ledger about files it
// deleted, restored or wrote.
//
// record_local_intent appends one row to sync_local_intents on the caller's
// connection and inside the caller's transaction; it opens none and takes no
// lock. sync_root_key is the pure key under which every ledger table files a
// notes folder. single_distinct_value reduces the changes recorded for one
// path to one agreed content hash, no value, or a conflict.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillora::db {
class Connection;
}

namespace quillora::library {

// The path's text without trailing "/". Linux paths are case-sensitive and
// "\\" is an ordinary character in them, so neither is folded: two folders
// that differ only there are two folders. Nothing is resolved on disk.
std::string sync_root_key(const std::filesystem::path& root);

// Throws the SQLite::Exception unchanged on failure.
void record_local_intent(db::Connection& conn, const std::filesystem::path& root,
                         std::string_view rel_path, std::string_view operation,
                         std::string_view content_hash);

struct DistinctConflict {
  bool operator==(const DistinctConflict&) const = default;
};
struct NoDistinctValue {
  bool operator==(const NoDistinctValue&) const = default;
};
using DistinctValue = std::variant<DistinctConflict, NoDistinctValue, std::string>;

// `hash_of(id)` gives the content hash of a change, or nullopt for a deletion.
// Every listed id must be known to it.
template <class HashOf>
DistinctValue single_distinct_value(const std::vector<std::string>& ids, HashOf&& hash_of) {
  bool saw_deletion = false;
  std::optional<std::string> hash;
  for (const auto& id : ids) {
    std::optional<std::string> h = hash_of(id);
    if (!h) {
      saw_deletion = true;
    } else if (!hash) {
      hash = std::move(h);
    } else if (*hash != *h) {
      return DistinctConflict{};
    }
    if (saw_deletion && hash) return DistinctConflict{};
  }
  if (hash) return *hash;
  return NoDistinctValue{};
}

}  // namespace quillora::library
