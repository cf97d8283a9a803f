// Sync conflicts kept in the index: the pending ones listed, one settled by
// recording the side to keep, and a settled conflict's discarded side
// brought back as a new, labelled note beside the conflicted one.
//
// Settling writes the side given up to a backup file under the data folder
// ("sync-conflict-backups/<id>/<relative path>", the path made only of safe
// components) and changes no note file; the next sync round carries the
// decision out. Restoring only reads the conflict row and writes only into a
// folder that lies inside the trusted notes root. The caller holds the
// writer connection for the whole call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "db/connection.h"

namespace quillora::path_policy {
class PathPolicy;
}

namespace quillora::sync::conflicts {

struct PendingConflict {
  std::int64_t id = 0;
  std::string file_path;
  std::optional<std::string> local_content;
  std::optional<std::string> remote_content;
  std::optional<std::string> merged_content;
  std::string resolution;
  std::string created_at;
  // Whether each side exists; no value for a conflict of the legacy round.
  std::optional<bool> local_present;
  std::optional<bool> remote_present;
  std::int64_t remote_versions = 0;
};
void to_json(Json& j, const PendingConflict& c);

// Newest first. target: one target's conflicts, "legacy" the legacy round's,
// none all. A row that does not read is left out.
std::vector<PendingConflict> list_pending(db::Connection& conn, const std::optional<std::string>& target);

struct Settled {
  std::string file_path;
  std::string resolution;
  std::optional<std::string> backup_path;  // the side given up, when it had text
};
void to_json(Json& j, const Settled& s);

// resolution: "keep_local" or "keep_remote". notes_dir must be the library the
// conflict's target belongs to, when it has one.
Settled resolve(db::Connection& conn, const std::filesystem::path& data_dir, std::int64_t id,
                const std::string& resolution, const std::optional<std::string>& notes_dir);

struct Restored {
  std::string file_path;
  std::string title;
};
void to_json(Json& j, const Restored& r);

// notes_dir must already be checked to lie inside the policy's root.
Restored restore_discarded(db::Connection& conn, const path_policy::PathPolicy& policy, std::int64_t id,
                           const std::string& notes_dir);

// A conflict's stored path as a relative path of safe components; throws
// on a ".", ".." or ":" segment, or when nothing is left.
std::filesystem::path conflict_relative_path(std::string_view stored);

}  // namespace quillora::sync::conflicts
