// The indexed content of the active note at a path, read through the command
// line's database; none when no active row has that path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "handover/cli_database.h"

namespace quillora::testing {

inline std::optional<std::string> content_of(const std::filesystem::path& path) {
  auto conn = handover::open_cli_database();
  SQLite::Statement stmt(conn->sqlite(), "SELECT content FROM notes WHERE file_path = ?1 AND is_trashed = FALSE");
  stmt.bind(1, path.string());
  if (!stmt.executeStep()) return std::nullopt;
  return stmt.getColumn(0).getString();
}

}  // namespace quillora::testing
