// The result every import command returns: what was imported from, the
// counts, the failures in the order met and the created notes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/queries.h"

namespace quillora::commands {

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

inline void to_json(OrderedJson& j, const ImportFailure& f) {
  j = OrderedJson::object();
  j["path"] = f.path;
  j["reason"] = f.reason;
}

inline void to_json(OrderedJson& j, const ImportSummary& s) {
  j = OrderedJson::object();
  j["source"] = s.source;
  j["scanned"] = s.scanned;
  j["imported"] = s.imported;
  j["skipped"] = s.skipped;
  j["copiedAttachments"] = s.copiedAttachments;
  j["failed"] = s.failed;
  OrderedJson notes = OrderedJson::array();
  for (const auto& note : s.notes) notes.push_back(OrderedJson::parse(Json(note).dump()));
  j["notes"] = std::move(notes);
}

}  // namespace quillora::commands
