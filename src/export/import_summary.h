// The result every import command returns: what was imported from, the
// counts, the failures in the order met and the created notes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/listings.h"

namespace quillora::exports {

struct ImportFailure {
  std::string path;
  std::string reason;
};

struct ImportSummary {
  std::string source;
  std::uint64_t scanned = 0;
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  std::uint64_t copiedAttachments = 0;
  std::vector<ImportFailure> failed;
  std::vector<db::NoteListItem> notes;

  void push_failure(std::string path, std::string reason) {
    failed.push_back({std::move(path), std::move(reason)});
  }
};

inline void to_json(Json& j, const ImportFailure& f) { j = Json{{"path", f.path}, {"reason", f.reason}}; }

inline void to_json(Json& j, const ImportSummary& s) {
  j = Json{{"source", s.source},
           {"scanned", s.scanned},
           {"imported", s.imported},
           {"skipped", s.skipped},
           {"copiedAttachments", s.copiedAttachments},
           {"failed", s.failed},
           {"notes", s.notes}};
}

}  // namespace quillora::exports
