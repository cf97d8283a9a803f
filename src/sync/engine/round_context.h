// RoundContext: what the sync engine reaches of the running application.
//
// The shell builds one per round from its managed states and passes it down;
// nothing in src/sync looks the shell up itself. A null database state stands
// for one that is not registered yet; notes_root gives the current trusted
// notes root, or nullopt when none is configured (an empty function counts as
// none). Copies share the states.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace quillora::db {
struct DbState;
}

namespace quillora::sync {

struct RoundContext {
  std::shared_ptr<db::DbState> db;
  std::function<std::optional<std::filesystem::path>()> notes_root;

  std::optional<std::filesystem::path> current_notes_root() const {
    return notes_root ? notes_root() : std::nullopt;
  }
};

}  // namespace quillora::sync
